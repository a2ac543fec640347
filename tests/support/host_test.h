// host_test.h - the kernel fixture with the test host: every test starts with
// a fresh host too, and ends with every conversion released exactly once.
#pragma once

#include "tests/support/kernel_test.h"
#include "tests/support/test_host.h"

class HostTest : public KernelTest {
  protected:
    testhost::Host& host = testhost::Host::get();
    void SetUp() override {
        KernelTest::SetUp();
        host.reset();
    }
    void TearDown() override {
        expectHostClean();
        KernelTest::TearDown();
    }
    void expectHostClean() {
        EXPECT_TRUE(host.clean()) << "every conversion released exactly once";
        for (const auto& v : host.violations()) ADD_FAILURE() << v;
    }
};
