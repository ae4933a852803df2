// The service objects every host provides: the callback in each object's
// header, the progress monitor, application information, and the plain
// objects that stand for services a module only asks to be present.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "hostkit/object.h"

namespace hostkit {

class Host;

// QueryInterface answers the host's provided services (Host::QueryService);
// it answers ITavUnknown and the callback's own identifier with itself.
class CallbackService final : public Object<tav::HostCallback> {
 public:
  CallbackService(Accounting& accounting, Host& host) : Object(accounting), host_(host) {}

  tav::Result QueryInterface(const tav::TavId& iid, void** out) override;
  tav::Result CreateInstance(const tav::TavId& clsid, const tav::TavId& iid, void** out) override;
  tav::HostRegistry* GetRegistry() override;

 private:
  Host& host_;
};

class ProgressMonitor final : public Object<tav::HostProgressMonitor> {
 public:
  ProgressMonitor(Accounting& accounting, const std::atomic<int>& cancelFlag)
      : Object(accounting), cancelFlag_(cancelFlag) {}
  int32_t IsCancelled() override { return cancelFlag_.load() != 0 ? 1 : 0; }

 private:
  const std::atomic<int>& cancelFlag_;
};

class AppInfo final : public Object<tav::HostAppInfo> {
 public:
  AppInfo(Accounting& accounting, std::string name, std::string version)
      : Object(accounting), name_(std::move(name)), version_(std::move(version)) {}
  tav::Result GetInfo(int32_t item, char* buffer, uint32_t size) override;

 private:
  const std::string name_;
  const std::string version_;
};

// An object with no interface beyond ITavUnknown.
class PlainService final : public Object<tav::ITavUnknown> {
 public:
  explicit PlainService(Accounting& accounting) : Object(accounting) {}
};

}  // namespace hostkit
