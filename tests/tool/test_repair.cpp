// qxpcx repair end to end, and the JSON of info and check for any file name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tool/tool_run.h"

namespace {

using tooltest::Result;

class Repair : public tooltest::InFolder {
  protected:
    Result run(const std::string& args) {
        return tooltest::runCommand(std::string(QXPCX_TOOL) + " " + args, dir);
    }
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[uint8_t(c) >> 4];
        out += digits[uint8_t(c) & 15];
    }
    return out;
}

// Names that are not UTF-8, with control characters among their bytes: the
// JSON of info and check reads back with Python's json, every record's name
// is UTF-8 text, and the exact bytes come back from its "file_bytes".
TEST_F(Repair, JsonIsValidForEveryNameAndKeepsItsBytes) {
    if (!tooltest::have("python3")) GTEST_SKIP() << "no python3";
    const std::string bad = path("bad\xff\xfe name\x01\x1b\n\xc3.pcx");
    const std::string utf8 = path("caf\xc3\xa9 \xe2\x82\xac.pcx");
    const std::string missing = path("gone\xe9\x7f.pcx");
    for (const std::string& name : {bad, utf8})
        std::system(
            ("cp '" + std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx' \"" + name + "\"").c_str());
    // Each record's name as hex, from "file_bytes" when it is there.
    const std::string script = path("names.py");
    std::ofstream(script) << "import json, sys\n"
                             "for r in json.load(sys.stdin):\n"
                             "    b = r['file_bytes'].encode('latin-1') if 'file_bytes' in r "
                             "else r['file'].encode('utf-8')\n"
                             "    print(b.hex(), 'file_bytes' in r, r.get('error', '') != '')\n";
    const auto quoted = [](const std::string& n) { return "\"" + n + "\""; };
    for (const char* command : {"info", "check"}) {
        const std::string out = path("out.json");
        const Result r =
            tooltest::runCommand(std::string(QXPCX_TOOL) + " " + command + " --json " +
                                     quoted(bad) + " " + quoted(utf8) + " " + quoted(missing) +
                                     " > " + quoted(out) + "; python3 " + script + " < " + out,
                                 dir);
        EXPECT_EQ(r.out, hex(bad) + " True False\n" + hex(utf8) + " False False\n" + hex(missing) +
                             " True True\n")
            << command << "\n"
            << r.err << tooltest::slurp(out);
        // The error's words name the file with U+FFFD for its stray bytes.
        EXPECT_NE(tooltest::slurp(out).find("gone\\ufffd\x7f.pcx: No such file"), std::string::npos)
            << tooltest::slurp(out);
    }
}

}  // namespace
