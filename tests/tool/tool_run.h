// tool_run.h - running the qxpcx tool, or a shell line, from the tool's
// tests, with its status, standard output and standard error given back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tooltest {

struct Result {
    int status;
    std::string out, err;
};

inline std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the shell command with its output and errors in files of `dir`
// (removed afterwards); the status is -1 when it did not exit normally.
inline Result runCommand(const std::string& command, const std::string& dir) {
    const std::string out = dir + "/.out", err = dir + "/.err";
    const int raw = std::system((command + " >" + out + " 2>" + err).c_str());
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// A test with a temporary folder of its own, `dir`, removed after the test
// unless it failed (so that a failure's files can be looked at).
class InFolder : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char name[] = "/tmp/qxpcx-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace tooltest
