// The host: one object that owns memory and handles, values and symbols, the
// class table and the registry of plug-in classes, the services a module asks
// its HostCallback for, cancellation, and the modules it has loaded.
//
// Everything the host hands out is counted in its Accounting; LeakReport()
// tells a test whether anything is still alive beyond the host's own
// services.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/memory/accounting.h"
#include "module/host/host_registry.h"
#include "module/host/host_services.h"
#include "module/host/plenk_file_compress.h"

namespace hostkit {

class CompressAhead;
class Host;
class TrialResults;
class Pipeline;
struct ModuleClass;

// Makes a new object of a class and hands out its interface `iid` with one
// reference (null and a failure otherwise).
using ClassFactory = std::function<tav::Result(const tav::TavId& iid, void** out)>;

struct HostOptions {
  // Moves a handle's bytes to fresh memory at every unlock, so a pointer
  // kept past UnlockHandle becomes an address-sanitizer report.
  bool moveHandlesOnUnlock = false;
  // Items 6 and 7 of the application information service.
  std::string appName = "zorb";
  std::string appVersion = "0.1";
  // Threads of the host's codecs, the calling thread included (which
  // drives the module): 1 compresses and decodes on the calling thread
  // alone, N adds N - 1 workers, 0 takes every core. The output is the same
  // for every count.
  unsigned threads = 1;
  // The general compressor's level, 1 to 12, or 0 (kFittedLevels): each
  // piece's level follows from its own bytes.
  int compressLevel = 6;
  // Format keys the format registry does not know (a host without those
  // codecs), as "kTavCfFormat_MPEG3".
  std::vector<std::string> unknownFormatKeys = {};
  // Where a second JPEG codec, one that writes nothing (its OpenWriter
  // declines), stands among the media codecs: 0 before the host's own, 1
  // after it; -1 for none.
  int decliningJpegCodecAt = -1;
  // The standard compressor's level, 1 to 12: a package's inputs and a
  // container's compressor table. At 8 the output stays within 0.1 % of
  // zlib's level 9 on binaries, text and compressed media (7 is up to
  // 0.8 % larger on text, for a third less time).
  int standardLevel = 8;
};

// One record of a module's class-info table.
struct ClassInfoRecord {
  tav::TavId clsid;
  uint32_t classFlags;
  tav::TavId iid;
  uint32_t interfaceFlags;
};

// A module loaded with dlopen; unloaded (when DllCanUnloadNow allows) on
// destruction.
class LoadedModule {
 public:
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& path() const { return path_; }
  // The class-info table the module handed out at load, terminator excluded.
  const std::vector<ClassInfoRecord>& classInfo() const { return classInfo_; }
  // The raw bytes of that table, terminator included.
  const std::vector<uint8_t>& classInfoBytes() const { return classInfoBytes_; }
  uint32_t instanceSize() const { return instanceSize_; }
  // Creates an object of the module's class, asks it for ITavRegister and
  // calls Register with the host's registry.
  tav::Result Register();
  // DllCanUnloadNow's answer.
  tav::Result CanUnloadNow() const;
  // Looks up an export by name (for tests of the export table).
  void* Symbol(const char* name) const;

 private:
  friend class Host;
  LoadedModule() = default;
  // Opens the library and enters its class; `error` says what failed.
  tav::Result Load(std::string* error);
  tav::Result EnterClass(tav::DllGetClassFormFn getClassForm, std::string* error);
  Host* host_ = nullptr;
  void* library_ = nullptr;
  std::shared_ptr<ModuleClass> class_;
  std::string path_;
  std::vector<ClassInfoRecord> classInfo_;
  std::vector<uint8_t> classInfoBytes_;
  uint32_t instanceSize_ = 0;
  tav::ClassCreateFn create_ = nullptr;
  tav::ClassDestroyFn destroy_ = nullptr;
  tav::DllGetInterfaceFn getInterface_ = nullptr;
  tav::DllCanUnloadNowFn canUnloadNow_ = nullptr;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Accounting& accounting() { return accounting_; }
  FaultPlan& faults() { return faults_; }
  const HostOptions& options() const { return options_; }

  // The host's services; borrowed, valid as long as the host.
  tav::HostCallback* callback();
  tav::HostAllocator* allocator();
  tav::HostHandles* handles();
  tav::HostValues* values();
  tav::HostRegistry* registry();

  // Values the host makes for properties (released with ReleaseValue).
  tav::TavValue MakeInteger(int32_t number);
  tav::TavValue MakeSymbol(const std::string& name);
  tav::TavValue MakeString(const std::string& text);
  // The symbol of a name, and the name of a symbol ("" when unknown).
  tav::TavSymbol Symbol(const std::string& name);
  std::string SymbolName(tav::TavSymbol symbol);
  // The text of a string value ("" for another kind).
  std::string StringOf(const tav::TavValue& value);

  // The class table behind HostCallback::CreateInstance.
  // Registering a class again replaces its factory.
  void RegisterClass(const tav::TavId& clsid, ClassFactory factory);
  void UnregisterClass(const tav::TavId& clsid);
  bool HasClass(const tav::TavId& clsid) const;
  // *out is null first; kErrClassNotFound for a class not in the table,
  // else the factory's result (kErrOutOfMemory for a factory that throws).
  tav::Result CreateInstance(const tav::TavId& clsid, const tav::TavId& iid, void** out);
  // The same, as interface I: the identifier comes from the pointer's type.
  template <class I>
  tav::Result CreateInstance(const tav::TavId& clsid, I** out) {
    return CreateInstance(clsid, tav::kIIDOf<I>, reinterpret_cast<void**>(out));
  }
  // An object of the first registered class whose registry entry offers
  // `iid`, as that interface; kErrClassNotFound when no entry offers it.
  tav::Result CreateProvider(const tav::TavId& iid, void** out);
  template <class I>
  tav::Result CreateProvider(I** out) {
    return CreateProvider(tav::kIIDOf<I>, reinterpret_cast<void**>(out));
  }

  // Services handed out by HostCallback::QueryInterface. The host takes a
  // reference on `service`; Withdraw drops it (a test of a missing service).
  // Providing an identifier again replaces the service; a null service
  // withdraws it. LeakReport expects a provided service to be referenced by
  // the host alone, so a provider releases its own reference after providing
  // (or withdraws the service before the report).
  void ProvideService(const tav::TavId& iid, tav::ITavUnknown* service);
  void WithdrawService(const tav::TavId& iid);
  // What HostCallback::QueryInterface answers: the service with one
  // reference for the caller, or null and kErrNotFound.
  tav::Result QueryService(const tav::TavId& iid, void** out);
  template <class I>
  tav::Result QueryService(I** out) {
    return QueryService(tav::kIIDOf<I>, reinterpret_cast<void**>(out));
  }

  // The codecs' pipeline (one worker fewer than the thread setting), made
  // on first use; null when the setting is 1 or no worker could start
  // (everything on the calling thread).
  Pipeline* workers();
  // The compressing-ahead engine over those workers, or null without them.
  CompressAhead* compressAhead();

  // What the codecs made during the module's trials, for its writing.
  TrialResults& trialResults();

  // The cancellation flag the progress monitor reads; a SIGINT handler may
  // set it (it is lock-free).
  std::atomic<int>& cancelFlag() { return cancel_; }

  // Loads a module with dlopen, reads its class table, enters its class in
  // the class table and calls Register. The module stays loaded until the
  // returned object is destroyed, which must happen before the host goes.
  // kErrFileIo when the library cannot be opened, kErrBadData when an export
  // is missing or its class table is malformed, kErrBadParameter when its
  // class is already registered; loadError() then says what went wrong.
  tav::Result LoadModule(const std::string& path, std::unique_ptr<LoadedModule>* out);
  const std::string& loadError() const { return loadError_; }

  // "" when nothing the host handed out is still alive and no handle is
  // locked; otherwise what is left, for a test message.
  std::string LeakReport() const;

  // Internal: shared by the host's parts.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  HostOptions options_;
  Accounting accounting_;
  FaultPlan faults_;
  std::atomic<int> cancel_{0};
  std::string loadError_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostkit
