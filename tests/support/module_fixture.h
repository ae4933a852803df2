// A test with the built module loaded into a fresh host. Every test ends by
// asserting that nothing the host handed out is still alive and that the
// module agrees to be unloaded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "hostkit/host.h"
#include "support/module_host.h"

namespace zorb::test {

class ModuleFixture : public ::testing::Test {
 protected:
  // Handles move at every unlock, so a pointer kept past an unlock shows up
  // under the sanitizers.
  explicit ModuleFixture(hostkit::HostOptions options = {.moveHandlesOnUnlock = true}) : options_(std::move(options)) {}

  void SetUp() override {
    host_ = std::make_unique<hostkit::Host>(options_);
    ASSERT_EQ(LoadModule(*host_, &module_, InstallsCompressors() ? Plugins::kStandard : Plugins::kNone), tav::kOk)
        << host_->loadError();
  }

  // A subclass releases what it holds first, then calls this.
  void TearDown() override {
    EXPECT_EQ(host_->LeakReport(), "");
    if (module_) UnloadModule();
    host_.reset();
  }

  // A test of a host without the standard plug-ins overrides this.
  virtual bool InstallsCompressors() const { return true; }

  // Unloads the module before the test ends.
  void UnloadModule() {
    EXPECT_EQ(module_->CanUnloadNow(), tav::kOk);
    module_.reset();
  }

  hostkit::Host& host() { return *host_; }
  hostkit::LoadedModule& module() { return *module_; }

 private:
  hostkit::HostOptions options_;
  std::unique_ptr<hostkit::Host> host_;
  std::unique_ptr<hostkit::LoadedModule> module_;
};

}  // namespace zorb::test
