// One stand-in host for all tests of a file, each test with a VM of its own
// on it, where starting a host per test costs seconds the tests do not need.
//
//   SharedDevHost* const kHost = SharedDevHost::add(opts);  // namespace scope
//   ... in SetUp:    auto h = kHost->get(); ASSERT_TRUE(h) ...; vm_ = kHost->nextVMID();
//   ... in TearDown: kHost->release(vm_);
//
// A test that failed may have left the host in any state (a stuck export, a
// leftover file), so its host is dropped and the next test starts a fresh
// one: one failure does not cascade into the tests after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/devhost.h"

namespace tnvk::testing {

class SharedDevHost : public ::testing::Environment {
 public:
  // Registered with GoogleTest, which owns it and ends the host after the
  // last test.
  static SharedDevHost* add(DevHostOptions opts) {
    return static_cast<SharedDevHost*>(
        ::testing::AddGlobalTestEnvironment(new SharedDevHost(std::move(opts))));
  }

  // The host, started on first use and after a drop.
  Result<DevHost*> get() {
    if (!host_) host_ = TNVK_TRY(DevHost::start(opts_));
    return host_.get();
  }
  // A VMID no test of this process used before.
  int nextVMID() { return next_vmid_++; }
  // The end of a test: its VM stops, or the host goes when the test failed.
  void release(int vmid) {
    if (!host_) return;
    if (::testing::Test::HasFailure()) {
      host_.reset();
      return;
    }
    ignoreError(host_->stopVM(vmid));
  }

  void TearDown() override { host_.reset(); }

 private:
  explicit SharedDevHost(DevHostOptions opts) : opts_(std::move(opts)) {}

  DevHostOptions opts_;
  std::unique_ptr<DevHost> host_;
  int next_vmid_ = 101;
};

}  // namespace tnvk::testing
