// options.h - the command line shared by every command: positional words,
// options that take a value (--opt VALUE or --opt=VALUE) and flags, and the
// two failures a command reports.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxtool {

// Misuse of the command line: exit status 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure of the work: exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // options that take a value
    std::map<std::string, bool> flags;

    bool has(const std::string& option) const { return values.count(option) != 0; }
    std::string value(const std::string& option, const std::string& fallback = "") const;
    bool flag(const std::string& f) const { return flags.count(f) != 0; }
};

// The options a command knows: those taking a value, and flags.
struct OptionSet {
    std::vector<std::string> valued;
    std::vector<std::string> flags;
};

// Parses argv (the words after the command's name); "--" ends the options.
// Throws Usage naming the command for an unknown option, a missing value, or
// a value given to a flag.
Args parse(const std::string& command, int argc, char** argv, const OptionSet& options);

// The option's value as a number from low to high; throws Usage otherwise.
int32_t number(const std::string& command, const std::string& option, const std::string& text,
               int32_t low, int32_t high);

// --bpp 1|4|8|24, or 0 when not given.
int32_t depthOption(const std::string& command, const Args& a);

// --dpi X or X,Y: the resolution to save, in place of the picture's own.
// How much the tool says besides its output: -q nothing but failures, -v
// also each file it writes. Set once by main before any work starts.
enum class Verbosity { Quiet, Normal, Verbose };
extern Verbosity verbosity;
// A line on standard error under -v.
void note(const std::string& line);
// A warning on standard error unless -q.
void warn(const std::string& line);

// -j N (1 to 256), or the processor count when not given.
unsigned jobsOption(const std::string& command, const Args& a);

struct Resolution {
    int32_t x = 0, y = 0;  // 0: the picture's own
};
Resolution dpiOption(const std::string& command, const Args& a);

// --dither fs|none and --threshold N (0 to 255) for pages saved at 1 bit
// (`bpp`, --bpp's value, must be 1): -1 for error diffusion (the default),
// else the level below which a pixel is black (--dither none alone: 128).
// Throws Usage otherwise.
int32_t thresholdOption(const std::string& command, const Args& a, int32_t bpp);

}  // namespace qxtool
