// The fixed filter directory of patwhich, made private to a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

/// The filter directory as patwhich names it (no trailing "/").
std::string filter_dir();

/// A test in a sandbox where the parent of the filter directory is empty,
/// writable and visible only in the sandbox's namespace, without writing to
/// the disk: a tmpfs over the parent if it exists, else an overlay over its
/// nearest existing ancestor whose upper layer is a tmpfs, where the missing
/// directories are then made. Skipped when no namespace can be had.
class FilterSandboxTest : public testing::Test {
 protected:
  ~FilterSandboxTest() override;
  void SetUp() override {
    SPORN_ENTER_SANDBOX(sandbox_);
    std::string why;
    ASSERT_TRUE(set_up_filter_parent(&why)) << why;
  }

  sporn::test::Sandbox sandbox_;

 private:
  [[nodiscard]] bool set_up_filter_parent(std::string* why);
  std::string overlay_;
};
