// check.cpp - the integrity reading of a file in Emscripten's file system,
// in the words of `qxpcx check` (tools/damage.cpp), for the page's worker:
// the embedding library has no such call. The answer is JSON:
//
//     {"whole": false, "pages": [{"page": 1, "whole": false,
//       "faults": ["the data ends in row 97 of 200"]}],
//      "directory_faults": [...], "notes": [...]}
//
// or {"error": "..."} when the file cannot be read.
#include <emscripten/emscripten.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/damage.h"

namespace {

std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + qxtool::jsonString(items[i]);
    return out + "]";
}

std::string report(const char* path) {
    qx::FileIntegrity f;
    try {
        f = qxtool::readIntegrity(path);
    } catch (const std::exception& e) {
        return "{\"error\": " + qxtool::jsonString(e.what()) + "}";
    }
    std::string out =
        std::string("{\"whole\": ") + (f.whole() ? "true" : "false") + ", \"pages\": [";
    for (uint32_t p = 1; p <= f.pages.size(); ++p) {
        out += std::string(p > 1 ? ", " : "") + "{\"page\": " + std::to_string(p) +
               ", \"whole\": " + (f.pages[p - 1].whole() ? "true" : "false") +
               ", \"faults\": " + jsonList(qxtool::pageFaults(f, p)) + "}";
    }
    return out + "], \"directory_faults\": " + jsonList(qxtool::directoryFaults(f)) +
           ", \"notes\": " + jsonList(qxtool::directoryNotes(f)) + "}";
}

}  // namespace

// A block of the JSON text above, released with free; null without memory.
extern "C" EMSCRIPTEN_KEEPALIVE char* qxw_check(const char* path) {
    try {
        const std::string text = report(path);
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}
