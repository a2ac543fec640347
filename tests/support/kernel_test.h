// kernel_test.h - a GoogleTest fixture over the test kernel: every test
// starts with a fresh kernel and ends with nothing left open or allocated.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/test_kernel.h"

class KernelTest : public ::testing::Test {
  protected:
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    void SetUp() override { kernel.reset(); }
    void TearDown() override { expectClean(); }
    void expectClean() {
        EXPECT_EQ(kernel.liveBlocks(), 0u) << "blocks left allocated";
        EXPECT_EQ(kernel.openFiles(), 0u) << "files left open";
        for (const auto& v : kernel.violations()) ADD_FAILURE() << v;
    }
};
