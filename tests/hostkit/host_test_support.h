// A host per test, and the rule that every test ends with nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include "hostkit/host.h"

namespace hostkit::testing {

class HostTest : public ::testing::Test {
 protected:
  explicit HostTest(HostOptions options = {}) : host_(std::move(options)) {}
  void TearDown() override { EXPECT_EQ(host_.LeakReport(), ""); }

  Host host_;
};

}  // namespace hostkit::testing
