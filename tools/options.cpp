// options.cpp - the shared option parser.
#include "tools/options.h"

#include "tools/batch.h"
#include "tools/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qxtool {

// A plain global without a lock: note and warn read it on whichever thread calls them, so it must
// not change once work has begun. When both -q and -v are given, the later one wins.
Verbosity verbosity = Verbosity::Normal;

unsigned jobsOption(const std::string& command, const Args& a) {
    return a.has("-j") ? unsigned(number(command, "-j", a.value("-j"), 1, 256)) : defaultJobs();
}

void note(const std::string& line) {
    if (verbosity == Verbosity::Verbose) tellLine("qxpcx: " + line);
}

void warn(const std::string& line) {
    if (verbosity != Verbosity::Quiet) tellLine("qxpcx: warning: " + line);
}

std::string Args::value(const std::string& option, const std::string& fallback) const {
    auto it = values.find(option);
    return it == values.end() ? fallback : it->second;
}

// One pass from left to right, in which options and positional words may be mixed. An option given
// twice keeps its last value.
Args parse(const std::string& command, int argc, char** argv, const OptionSet& options) {
    auto known = [](const std::vector<std::string>& list, const std::string& w) {
        return std::find(list.begin(), list.end(), w) != list.end();
    };
    Args a;
    for (int i = 0; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--") {
            for (++i; i < argc; ++i) a.positional.push_back(argv[i]);
            break;
        }
        // A lone "-" is positional, as it names standard input or output, and so is an empty word.
        if (w.size() < 2 || w[0] != '-') {
            a.positional.push_back(w);
            continue;
        }
        // --opt=value, for long options only: "-o=x" stays an unknown option.
        const size_t eq = w.rfind("--", 0) == 0 ? w.find('=') : std::string::npos;
        if (eq != std::string::npos) {
            const std::string name = w.substr(0, eq);
            if (known(options.flags, name)) throw Usage(command + ": " + name + " takes no value");
            if (!known(options.valued, name)) throw Usage(command + ": unknown option " + name);
            // Only the first "=" splits, so "--name=a=b" gives "a=b". "--name=" stores an empty
            // value, which has() still counts as given.
            a.values[name] = w.substr(eq + 1);
            continue;
        }
        if (known(options.valued, w)) {
            if (i + 1 >= argc) throw Usage(command + ": " + w + " needs a value");
            // The next word is taken whatever it looks like, so a value may be "-" or begin with a
            // dash.
            a.values[w] = argv[++i];
        } else if (known(options.flags, w)) {
            a.flags[w] = true;
        } else {
            throw Usage(command + ": unknown option " + w);
        }
    }
    return a;
}

int32_t number(const std::string& command, const std::string& option, const std::string& text,
               int32_t low, int32_t high) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtol returns 0 for it with end at the terminating
    // zero. A character left at end refuses "12x", and errno, cleared beforehand, catches values
    // too large for a long.
    if (text.empty() || *end || errno || v < low || v > high)
        throw Usage(command + ": " + option + " takes a number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", not '" + text + "'");
    return int32_t(v);
}

int32_t depthOption(const std::string& command, const Args& a) {
    if (!a.has("--bpp")) return 0;
    const std::string v = a.value("--bpp");
    if (v != "1" && v != "4" && v != "8" && v != "24")
        throw Usage(command + ": --bpp takes 1, 4, 8 or 24, not '" + v + "'");
    // The test above leaves four possible texts, so stoi cannot throw.
    return std::stoi(v);
}

Resolution dpiOption(const std::string& command, const Args& a) {
    Resolution r;
    if (!a.has("--dpi")) return r;
    const std::string v = a.value("--dpi");
    const size_t comma = v.find(',');
    // Without a comma substr takes the whole text, so "300" sets both to 300, while "300,150" sets
    // 300 and 150. "300," is refused, since number does not take empty text.
    r.x = number(command, "--dpi", v.substr(0, comma), 1, 32767);
    r.y =
        comma == std::string::npos ? r.x : number(command, "--dpi", v.substr(comma + 1), 1, 32767);
    return r;
}

int32_t thresholdOption(const std::string& command, const Args& a, int32_t bpp) {
    if (!a.has("--dither") && !a.has("--threshold")) return -1;
    if (bpp != 1) throw Usage(command + ": --dither and --threshold apply to --bpp 1");
    const std::string dither = a.value("--dither", "none");
    if (dither != "fs" && dither != "none")
        throw Usage(command + ": --dither " + dither + ": write fs or none");
    if (dither == "fs") {
        if (a.has("--threshold"))
            throw Usage(command + ": --threshold cuts without dithering: give --dither none");
        return -1;
    }
    return a.has("--threshold") ? number(command, "--threshold", a.value("--threshold"), 0, 255)
                                : 128;
}

}  // namespace qxtool
