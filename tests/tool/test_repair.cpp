// qxpcx repair end to end, the JSON of info and check for any file name,
// and the completion of names with spaces.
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

// repair --json: one object, valid whatever the name, with each page kept
// and each entry dropped.
TEST_F(Repair, RepairJsonReadsBackWithItsItems) {
    if (!tooltest::have("python3")) GTEST_SKIP() << "no python3";
    const std::string name = path("bad\xff name.dcx");
    std::string bytes = tooltest::slurp(std::string(QXPCX_SAMPLES) + "/album.dcx");
    bytes[11] = '\xFF';  // entry 2 past the end
    std::ofstream(name, std::ios::binary) << bytes;
    const std::string script = path("repair.py");
    std::ofstream(script) << "import json, sys\n"
                             "r = json.load(sys.stdin)\n"
                             "print(r['file_bytes'].encode('latin-1').hex(), r['output'], "
                             "r['pages'], [k['entry'] or -k['in_place_of'] for k in r['kept']], "
                             "[d['entry'] for d in r['dropped']], r['unkept'], "
                             "r['dropped'][0]['reason'].startswith('its offset'))\n";
    const Result r = tooltest::runCommand(
        std::string(QXPCX_TOOL) + " repair \"" + name + "\" --dry-run --json | python3 " + script,
        dir);
    EXPECT_EQ(r.out, hex(name) + " None 4 [1, -2, 3, 4] [2] [] True\n") << r.err;
}

// A DCX file whose directory is zeroed: check hints at repair, an edit is
// refused pointing to it, and repair writes a new file whose pages export
// as the good file's do; the input stays as it was, and an output that is
// the input is refused.
TEST_F(Repair, ALostDirectoryIsRebuiltIntoANewFile) {
    const std::string good = path("album.dcx"), lost = path("lost.dcx");
    std::system(("cp '" + std::string(QXPCX_SAMPLES) + "/album.dcx' " + good).c_str());
    std::string bytes = tooltest::slurp(good);
    const uint32_t first = uint8_t(bytes[4]) | uint32_t(uint8_t(bytes[5])) << 8;
    std::fill(bytes.begin() + 4, bytes.begin() + first, '\0');
    std::ofstream(lost, std::ios::binary) << bytes;

    const std::string hint = "qxpcx repair " + lost +
                             " -o NEW.dcx writes a new file with its directory rebuilt from the "
                             "pages found in it";
    const Result checked = run("check " + lost);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find(lost + ": hint: " + hint + "\n"), std::string::npos) << checked.out;
    EXPECT_EQ(run("check " + good).out.find("hint"), std::string::npos);
    // An edit of a directory with an offset past the end points to repair.
    std::string pastBytes = tooltest::slurp(good);
    pastBytes[11] = '\xFF';
    const std::string past = path("past.dcx");
    std::ofstream(past, std::ios::binary) << pastBytes;
    const Result deleted = run("delete " + past + " --page 1");
    EXPECT_EQ(deleted.status, 1);
    EXPECT_NE(deleted.err.find("; qxpcx repair " + past + " -o NEW.dcx writes"), std::string::npos)
        << deleted.err;
    EXPECT_EQ(tooltest::slurp(past), pastBytes);

    EXPECT_EQ(run("repair " + lost + " -o " + lost).status, 2);
    const Result dry = run("repair " + lost + " --dry-run");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find(lost + ": a repair would keep 4 pages"), std::string::npos) << dry.out;
    const std::string repaired = path("repaired.dcx");
    EXPECT_FALSE(std::ifstream(repaired).good());
    const Result r = run("repair " + lost + " -o " + repaired);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(lost + ": page 1: found at offset " + std::to_string(first)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(lost + ": repaired: 4 pages"), std::string::npos) << r.out;
    EXPECT_EQ(tooltest::slurp(lost), bytes);
    EXPECT_EQ(run("check " + repaired).status, 0);
    for (const std::string& name : {good, repaired})
        ASSERT_EQ(run("export " + name + " --all -o " + name + "-%d.pam").status, 0);
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(tooltest::slurp(repaired + "-" + std::to_string(p) + ".pam"),
                  tooltest::slurp(good + "-" + std::to_string(p) + ".pam"))
            << "page " << p;

    // A cut last page is kept, and said to be damaged (exit 3), or left out.
    const std::string cut = path("cut.dcx");
    std::ofstream(cut, std::ios::binary) << tooltest::slurp(good).substr(0, bytes.size() - 500);
    const Result kept = run("repair " + cut + " -o " + path("kept.dcx"));
    EXPECT_EQ(kept.status, 3) << kept.err;
    EXPECT_NE(kept.out.find(": damaged: the data ends in row"), std::string::npos) << kept.out;
    EXPECT_EQ(run("check " + path("kept.dcx")).status, 1);
    const Result dropped = run("repair " + cut + " -o " + path("whole.dcx") + " --drop-damaged");
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_NE(dropped.out.find(": repaired: 3 pages"), std::string::npos) << dropped.out;
    EXPECT_EQ(run("check " + path("whole.dcx")).status, 0);
}

// The bash completion offers a name with spaces as one word, and knows
// repair and its options.
TEST_F(Repair, CompletionKeepsNamesWithSpacesWhole) {
    if (!tooltest::have("bash")) GTEST_SKIP() << "no bash";
    std::ofstream(path("two words.pcx")) << "x";
    std::ofstream(path("two other.pcx")) << "x";
    const auto complete = [&](const std::string& words, int current) {
        const std::string script = path("complete.sh");
        std::ofstream(script) << "source '" << QXPCX_SOURCES << "/tools/doc/qxpcx.bash'\n"
                              << "COMP_WORDS=(" << words << ")\nCOMP_CWORD=" << current
                              << "\n_qxpcx\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        return tooltest::runCommand("bash " + script + " | sort", dir).out;
    };
    EXPECT_EQ(complete("qxpcx info '" + path("two") + "'", 2),
              path("two other.pcx") + "\n" + path("two words.pcx") + "\n");
    EXPECT_EQ(complete("qxpcx repair f.dcx -o '" + path("two w") + "'", 4),
              path("two words.pcx") + "\n");
    EXPECT_EQ(complete("qxpcx rep", 1), "repair\n");
    EXPECT_EQ(complete("qxpcx repair f.dcx --dr", 3), "--drop-damaged\n--dry-run\n");
}

}  // namespace
