// batch.cpp - page lists, numbered names, and parallel work.
#include "tools/batch.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qxtool {
namespace {

[[noreturn]] void bad(const std::string& part, const std::string& why) {
    throw std::invalid_argument("'" + part + "': " + why);
}

// text is the number itself; part is the whole list entry it came from, quoted in errors so that
// "2-x" is reported in full.
uint32_t pageNumber(const std::string& text, const std::string& part, uint32_t count,
                    bool pastToo) {
    if (text == "last") return count;
    // Nine digits at most, so v cannot wrap: 999999999 still fits in 32 bits.
    if (text.empty() || text.size() > 9) bad(part, "not a page number");
    uint32_t v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) bad(part, "not a page number");
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0) bad(part, "pages are numbered from 1");
    // pageListMisuse searches the message for "there is no page", so the two wordings must change
    // together.
    if (v > count && !pastToo)
        bad(part, "there is no page " + std::to_string(v) + " (the file has " +
                      std::to_string(count) + ")");
    return v;
}

}  // namespace

std::vector<uint32_t> parsePageList(const std::string& list, uint32_t count,
                                    std::vector<uint32_t>* past) {
    std::vector<uint32_t> pages;
    const bool pastToo = past != nullptr;
    size_t at = 0;
    if (list.empty()) bad(list, "no pages");
    // "<=" lets a trailing comma give one more, empty entry: after "1," at is 2, the list's size,
    // and pageNumber refuses "". Without a further comma, at ends one past the size and the loop
    // stops.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const std::string part = list.substr(at, comma - at);
        const size_t dash = part.find('-');
        if (dash == std::string::npos) {
            pages.push_back(pageNumber(part, part, count, pastToo));
        } else {
            // Split at the first dash only: "1-2-3" leaves "2-3" as the end, which pageNumber
            // refuses. A lone "-" has both ends open and names every page.
            const std::string from = part.substr(0, dash), to = part.substr(dash + 1);
            const uint32_t first = from.empty() ? 1 : pageNumber(from, part, count, pastToo);
            // An open range that starts past the end names its first page.
            const uint32_t last = to.empty() ? (pastToo ? std::max(first, count) : count)
                                             : pageNumber(to, part, count, pastToo);
            if (first > last) bad(part, "the range runs backwards");
            for (uint32_t p = first; p <= last; ++p) pages.push_back(p);
        }
        at = comma + 1;
    }
    if (past) {
        std::vector<uint32_t> within;
        // Both lists keep the order and repeats of the original; past is added to, not cleared
        // first.
        for (uint32_t p : pages) (p > count ? *past : within).push_back(p);
        return within;
    }
    return pages;
}

std::string namedTwice(const std::vector<uint32_t>& pages) {
    std::set<uint32_t> seen;
    for (uint32_t p : pages)
        if (!seen.insert(p).second) return "page " + std::to_string(p) + " is named twice";
    return "";
}

// Parses as if the file had `most` pages, so "last" means `most` here: "1,last" passes when most
// is above 1, and has to be checked again against a file's real count.
std::string pageListMisuse(const std::string& list, uint32_t most) {
    try {
        const std::string twice = namedTwice(parsePageList(list, most));
        if (!twice.empty()) return list + ": " + twice + "; name each page once";
    } catch (const std::invalid_argument& e) {
        // A page past the most a file holds is each file's own failure.
        if (std::string(e.what()).find("there is no page") == std::string::npos) return e.what();
    }
    return "";
}

std::string missingPages(const std::vector<uint32_t>& past, uint32_t count) {
    std::string list;
    // Joins neighbours that rise by one: 5, 6, 7, 9 gives "5-7, 9", while 7, 6 stays "7, 6"
    // because nothing is sorted.
    for (size_t i = 0; i < past.size();) {
        size_t j = i;
        while (j + 1 < past.size() && past[j + 1] == past[j] + 1) ++j;
        if (!list.empty()) list += ", ";
        list += std::to_string(past[i]) + (j > i ? "-" + std::to_string(past[j]) : "");
        i = j + 1;
    }
    return std::string(past.size() == 1 ? "there is no page " : "there are no pages ") + list +
           " (the file has " + std::to_string(count) + ")";
}

OrderedLines::OrderedLines(size_t slots, std::function<void(const std::string&)> say)
    : lines_(slots), done_(slots, 0), say_(std::move(say)) {}

// Only stores the line, even when the slot's turn has come. It must come before done for the same
// slot, since slots already said are not visited again.
void OrderedLines::add(size_t slot, const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    lines_[slot].push_back(line);
}

void OrderedLines::done(size_t slot) {
    std::lock_guard<std::mutex> lock(lock_);
    done_[slot] = 1;
    // With done(1) before done(0), the first call says nothing and the second says slots 0 and 1,
    // leaving next_ at 2. say_ runs under the lock, so its calls never overlap, but it must not
    // call add or done on this object.
    while (next_ < done_.size() && done_[next_]) {
        for (const std::string& line : lines_[next_]) say_(line);
        lines_[next_].clear();
        ++next_;
    }
}

int digitsOf(uint32_t n) {
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

namespace {

// The pattern with its fields filled in for the page (page 0: none there),
// and whether it has one.
std::string expand(const std::string& pattern, uint32_t page, uint32_t count, bool* field) {
    std::string out;
    *field = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        // A plain "%d" pads to the page count's width: page 7 of 120 becomes "007".
        int width = digitsOf(count);
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            width = 0;
            // i + 4 is the limit for two digits after the "0": "%012d" gives width 12, but
            // "%0123d" stops at the "3" and is refused below.
            while (j < pattern.size() && j < i + 4 &&
                   std::isdigit(static_cast<unsigned char>(pattern[j])))
                width = width * 10 + (pattern[j++] - '0');
        }
        if (j >= pattern.size() || pattern[j] != 'd')
            throw std::invalid_argument(
                "'" + pattern.substr(i, std::min<size_t>(j + 1, pattern.size()) - i) +
                "' is not a field of a name: write %d or %0Nd for the page number, %% for %");
        *field = true;
        const std::string n = std::to_string(page);
        // The max keeps a number wider than its field whole, as 12 in "%01d"; a negative
        // difference would turn into a huge size_t.
        out += std::string(size_t(std::max(0, width - int(n.size()))), '0') + n;
        // Leaves i on the "d"; the loop's own step moves past it.
        i = j;
    }
    return out;
}

}  // namespace

// Page 0 of 1 is a dummy: only the flag and a possible throw matter, and the expanded text is
// dropped.
bool namesPages(const std::string& pattern) {
    bool field = false;
    expand(pattern, 0, 1, &field);
    return field;
}

std::string plainName(const std::string& pattern) {
    bool field = false;
    return expand(pattern, 0, 1, &field);
}

std::string asPattern(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string numberedName(const std::string& pattern, uint32_t page, uint32_t count) {
    bool field = false;
    const std::string filled = expand(pattern, page, count, &field);
    // Even without a field the filled text is used below, since expand has already turned "%%"
    // into "%".
    if (field) return filled;
    const size_t slash = filled.rfind('/');
    const size_t dot = filled.rfind('.');
    const std::string n = std::to_string(page);
    const std::string suffix =
        "-" + std::string(size_t(std::max(0, digitsOf(count) - int(n.size()))), '0') + n;
    // The suffix goes at the end when the last component has no extension: no dot, a dot only in a
    // directory ("a.b/scan"), or a leading dot (".scan"). Otherwise page 3 of 12 turns "out.png"
    // into "out-03.png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return filled + suffix;
    return filled.substr(0, dot) + suffix + filled.substr(dot);
}

std::string stemOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A leading dot is part of the name, so ".fax" stays whole; only the last extension goes, and
    // "a/" falls back to "page".
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base.empty() ? "page" : base;
}

unsigned defaultJobs() {
    // The processors this process may run on (taskset, a container's
    // cpuset), not every processor of the machine: threads past those only
    // wait their turn, each holding a page.
#ifdef __linux__
    cpu_set_t allowed;
    // If the call fails, the general count below is used, which may itself be 0 when unknown.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return unsigned(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// work may run on several threads at once, so whatever it shares needs its own locking.
void forEachParallel(size_t count, unsigned jobs, const std::function<void(size_t)>& work) {
    if (jobs <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    size_t failedAt = count;
    std::exception_ptr failure;
    const auto worker = [&] {
        for (;;) {
            // The atomic step gives each index to one worker only. The failure flag is read before
            // an item starts, so items already running finish.
            const size_t i = next.fetch_add(1);
            if (i >= count || failed.load()) return;
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                // failedAt starts at count, so the first failure is always stored; if item 5 fails
                // and then item 2, item 2's exception replaces it.
                if (i < failedAt) {
                    failedAt = i;
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(jobs, count);
    // Starts at 1 because the calling thread is the remaining worker; no more workers run than
    // there are items.
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
    // The workers use this function's locals by reference, so all must end before it returns;
    // after the joins failure can be read without the lock.
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qxtool
