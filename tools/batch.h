// batch.h - what many-file, many-page commands share: page lists
// ("1-3,7"), the names of numbered outputs, and work spread over threads
// with results that do not depend on how many there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qxtool {

// The pages a list names, in the order given: numbers and ranges separated by
// commas ("1-3,7", "2-" to the last page, "-3" from the first, "last").
// Throws std::invalid_argument with a message naming the bad part, or a page
// above count; with `past`, pages above count are left out and put there.
std::vector<uint32_t> parsePageList(const std::string& list, uint32_t count,
                                    std::vector<uint32_t>* past = nullptr);

// "page 2 is named twice" for the first page a list repeats; empty when none.
std::string namedTwice(const std::vector<uint32_t>& pages);

// What makes a --pages list misuse whatever the files hold (no list at all,
// as "x", "0" or "5-3", or a page named twice), in the words that follow
// "--pages "; empty for a list that stands. Each file's own count is asked
// of the list after, by parsePageList with `past`.
std::string pageListMisuse(const std::string& list, uint32_t most);

// "there is no page 7 (the file has 4)", "there are no pages 5-7, 9 (...)".
std::string missingPages(const std::vector<uint32_t>& past, uint32_t count);

// Lines said in the order of their slots, whatever the threads that make
// them: a slot's lines go out once it and every slot before it are done.
class OrderedLines {
  public:
    OrderedLines(size_t slots, std::function<void(const std::string&)> say);
    void add(size_t slot, const std::string& line);  // any thread
    void done(size_t slot);                          // any thread; each slot once

  private:
    std::mutex lock_;
    std::vector<std::vector<std::string>> lines_;
    std::vector<char> done_;
    size_t next_ = 0;
    std::function<void(const std::string&)> say_;
};

// The digits of n (at least 1).
int digitsOf(uint32_t n);

// Output names are patterns: "%d" stands for the page number, zero-padded
// to the digits of the page count, "%0Nd" (N one or two digits) for the
// number padded to N digits, and "%%" for one "%"; every field is filled in.
// Any other "%" is refused: namesPages throws std::invalid_argument naming
// it, and says whether the pattern holds a page number field.
bool namesPages(const std::string& pattern);

// The name of one page's output among `count` pages: the pattern's fields
// filled in, or, without one, "-NN" before its extension, zero-padded to the
// digits of the count. The pattern must be one that namesPages takes.
std::string numberedName(const std::string& pattern, uint32_t page, uint32_t count);

// The name that a pattern without a page number field stands for ("%%" as "%").
std::string plainName(const std::string& pattern);

// A name as a pattern that stands for it ("%" as "%%").
std::string asPattern(const std::string& name);

// A name's last component without its extension ("scans/fax.dcx" -> "fax").
std::string stemOf(const std::string& name);

// The number of threads to use when none is asked for: the count of the
// processors the process may run on.
unsigned defaultJobs();

// Runs work(i) for every i below count on up to `jobs` threads (1: on this
// one). Stops handing out work after a failure and rethrows the exception of
// the lowest-numbered failing item, so what is reported does not depend on
// the thread count.
void forEachParallel(size_t count, unsigned jobs, const std::function<void(size_t)>& work);

}  // namespace qxtool
