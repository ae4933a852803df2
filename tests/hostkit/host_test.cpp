/*
 * Drives one Host per test through its callback and its own methods: services looked up by
 * interface id, objects created through the class table or the registry, and the report of what is
 * still held. Service queries through the callback, while Monitor is a recognisable implementation
 * whose answer of 42 shows which object a lookup reached. The fixture compares the leak report
 * with an empty string after each test body, so every reference taken must be gone by then:
 * tav::Ref locals drop theirs at the end of their scope, raw pointers need an explicit Release.
 */
#include <cstring>
#include <new>
#include <string>

#include "host_test_support.h"
#include "hostkit/movie/format_numbers.h"
#include "hostkit/object.h"
#include "hostkit/registry/attributes.h"

namespace hostkit {
namespace {

using testing::HostTest;

// No class has this id until a test registers one, so creating it first answers kErrClassNotFound.
constexpr tav::TavId kTestClass{0x7e57, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class Monitor final : public Object<tav::HostProgressMonitor> {
 public:
  // Building on the host's accounting ties the object's lifetime to the host's leak report.
  explicit Monitor(Accounting& accounting) : Object(accounting) {}
  int32_t IsCancelled() override { return 42; }
};

// The returned Ref owns the reference that the query added. A failed query is recorded but does
// not end the test.
template <class I>
tav::Ref<I> Service(Host& host, const tav::TavId& iid) {
  tav::Ref<I> service;
  EXPECT_EQ(host.callback()->QueryInterface(iid, reinterpret_cast<void**>(service.put())), tav::kOk);
  return service;
}

TEST_F(HostTest, ProvidesTheDefaultServices) {
  for (const tav::TavId& iid : {tav::kIID_HostHandles, tav::kIID_HostValues, tav::kIID_HostProgressMonitor,
                                tav::kIID_HostAppInfo, tav::kIID_RequiredService1, tav::kIID_RequiredService2}) {
    tav::Ref<tav::ITavUnknown> service = Service<tav::ITavUnknown>(host_, iid);
    EXPECT_TRUE(service);
  }
  // The service is the very object that handles() gives, so handles made through either one are
  // counted together.
  EXPECT_EQ(Service<tav::HostHandles>(host_, tav::kIID_HostHandles).get(), host_.handles());
  // Starting from a non-null address shows that a failed query clears the pointer.
  void* missing = &missing;
  EXPECT_EQ(host_.callback()->QueryInterface(tav::kIID_HostMovieAccess, &missing), tav::kErrNotFound);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(host_.callback()->GetRegistry(), host_.registry());
}

TEST_F(HostTest, ProgressMonitorReadsTheCancelFlag) {
  tav::Ref<tav::HostProgressMonitor> monitor = Service<tav::HostProgressMonitor>(host_, tav::kIID_HostProgressMonitor);
  EXPECT_EQ(monitor->IsCancelled(), 0);
  // The flag changes after the monitor was handed out, so the monitor has to look at it on each
  // call and not keep an early copy.
  host_.cancelFlag() = 1;
  EXPECT_NE(monitor->IsCancelled(), 0);
}

class AppInfoTest : public HostTest {
 protected:
  AppInfoTest() : HostTest(HostOptions{.appName = "zorb", .appVersion = "12.0.1"}) {}
};

TEST_F(AppInfoTest, ItemsAreCutAndTerminated) {
  tav::Ref<tav::HostAppInfo> info = Service<tav::HostAppInfo>(host_, tav::kIID_HostAppInfo);
  struct Case {
    int32_t item;
    uint32_t size;
    tav::Result expected;
    std::string text;
  };
  // The size counts the terminator: "12.0.1" in 3 bytes becomes "12" plus the zero, and 1 byte
  // holds the zero alone. With size 0 or an unknown item the buffer is not touched, so the "?"
  // stays.
  const Case cases[] = {
      {6, 64, tav::kOk, "zorb"}, {7, 64, tav::kOk, "12.0.1"},        {7, 3, tav::kOk, "12"},
      {7, 1, tav::kOk, ""},      {7, 0, tav::kErrBadParameter, "?"}, {5, 64, tav::kErrBadParameter, "?"}};
  for (const Case& c : cases) {
    char buffer[64] = "?";
    EXPECT_EQ(info->GetInfo(c.item, buffer, c.size), c.expected) << c.item << "/" << c.size;
    EXPECT_EQ(std::string(buffer), c.text) << c.item << "/" << c.size;
  }
}

TEST_F(HostTest, ProvideReplacesAndWithdrawRemoves) {
  tav::ITavUnknown* monitor = new Monitor(host_.accounting());
  host_.ProvideService(tav::kIID_HostProgressMonitor, monitor);
  // The host took its own reference in ProvideService, so dropping the one from new leaves the
  // host as sole owner.
  monitor->Release();
  EXPECT_EQ(Service<tav::HostProgressMonitor>(host_, tav::kIID_HostProgressMonitor)->IsCancelled(), 42);
  EXPECT_EQ(host_.LeakReport(), "") << "a provided service is the host's";
  host_.WithdrawService(tav::kIID_HostProgressMonitor);
  // Withdrawing does not bring the default monitor back; the interface is simply no longer found.
  tav::Ref<tav::HostProgressMonitor> gone;
  EXPECT_EQ(host_.QueryService(gone.put()), tav::kErrNotFound);
}

TEST_F(HostTest, CreateInstanceUsesTheClassTable) {
  void* out = &out;
  EXPECT_EQ(host_.callback()->CreateInstance(kTestClass, tav::kIID_ITavUnknown, &out), tav::kErrClassNotFound);
  EXPECT_EQ(out, nullptr);
  Accounting& accounting = host_.accounting();
  host_.RegisterClass(kTestClass, [&accounting](const tav::TavId& iid, void** object) {
    // The local Ref holds the creation reference and QueryInterface adds the caller's. If the
    // interface is refused, the local one is the last and the object goes away, which keeps the
    // kIID_HostAppInfo request below from leaking.
    const tav::Ref<Monitor> monitor(new Monitor(accounting));
    return monitor->QueryInterface(iid, object);
  });
  tav::Ref<tav::HostProgressMonitor> monitor;
  ASSERT_EQ(tav::CreateInstanceOf(host_.callback(), kTestClass, monitor.put()), tav::kOk);
  EXPECT_EQ(monitor->IsCancelled(), 42);
  EXPECT_EQ(host_.CreateInstance(kTestClass, tav::kIID_HostAppInfo, &out), tav::kErrNotFound);
  EXPECT_EQ(out, nullptr);
  host_.UnregisterClass(kTestClass);
  EXPECT_EQ(host_.CreateInstance(kTestClass, tav::kIID_ITavUnknown, &out), tav::kErrClassNotFound);
}

TEST_F(HostTest, AThrowingFactoryIsAnOutOfMemoryResult) {
  // The exception must not cross the callback; CreateInstance turns it into a result code.
  host_.RegisterClass(kTestClass, [](const tav::TavId&, void**) -> tav::Result { throw std::bad_alloc(); });
  void* out = nullptr;
  EXPECT_EQ(host_.callback()->CreateInstance(kTestClass, tav::kIID_ITavUnknown, &out), tav::kErrOutOfMemory);
  EXPECT_EQ(out, nullptr);
}

TEST_F(HostTest, CreateProviderTakesTheFirstEntryOfferingTheInterface) {
  Accounting& accounting = host_.accounting();
  host_.RegisterClass(kTestClass, [&accounting](const tav::TavId& iid, void** object) {
    const tav::Ref<Monitor> monitor(new Monitor(accounting));
    return monitor->QueryInterface(iid, object);
  });
  tav::Ref<tav::HostProgressMonitor> monitor;
  // A registered class is not enough: providers are found through registry entries, and none
  // offers this interface yet.
  EXPECT_EQ(host_.CreateProvider(monitor.put()), tav::kErrClassNotFound);
  // This entry comes first but offers another interface, so the search has to pass over it to
  // reach the next one.
  ASSERT_EQ(host_.registry()->AddEntry(nullptr, tav::kCLSID_MediaFormat, tav::kIID_ITavRegister, nullptr), tav::kOk);
  ASSERT_EQ(host_.registry()->AddEntry(nullptr, kTestClass, tav::kIID_HostProgressMonitor, nullptr), tav::kOk);
  ASSERT_EQ(host_.CreateProvider(monitor.put()), tav::kOk);
  EXPECT_EQ(monitor->IsCancelled(), 42);
}

TEST_F(HostTest, MediaFormatClassKnowsTheFormatKeys) {
  tav::Ref<tav::HostFormatRegistry> formats;
  ASSERT_EQ(host_.CreateInstance(tav::kCLSID_MediaFormat, formats.put()), tav::kOk);
  const std::pair<const char*, uint32_t> cases[] = {
      {"kTavCfFormat_ReadBitd", kFormatBitmap}, {"kTavCfFormat_JPEG", kFormatJpeg},   {"kTavCfFormat_KPA", kFormatKpa},
      {"kTavCfFormat_MPEG3", kFormatMpeg3},     {"kTavCfFormat_MPEG4", kFormatMpeg4}, {"kTavCfFormat_AAC", kFormatAac},
  };
  for (const auto& [key, number] : cases) {
    uint32_t format = 0;
    EXPECT_EQ(formats->LookupFormat(key, &format), tav::kOk) << key;
    EXPECT_EQ(format, number) << key;
    EXPECT_NE(format & tav::kFormatNumberMask, 0u) << key;
  }
  // The 77 shows that a failed lookup resets the output to 0.
  uint32_t format = 77;
  EXPECT_EQ(formats->LookupFormat("kTavCfFormat_GIF", &format), tav::kErrNotFound);
  EXPECT_EQ(format, 0u);
}

// Each leak is made, seen in the report, then undone.
TEST_F(HostTest, LeakReportNamesWhatIsLeft) {
  void* block = host_.allocator()->AllocBlock(4);
  EXPECT_EQ(host_.LeakReport(), "live blocks 1");
  host_.allocator()->FreeBlock(block);

  tav::TavHandle h = host_.handles()->AllocHandle(4);
  EXPECT_EQ(host_.LeakReport(), "live handles 1");
  host_.handles()->LockHandle(h);
  // A locked handle counts twice, once as live and once as locked, with the parts joined by a
  // semicolon.
  EXPECT_EQ(host_.LeakReport(), "live handles 1; locked handles 1");
  host_.handles()->UnlockHandle(h);
  host_.handles()->FreeHandle(h);

  tav::HostAttributes* object = NewAttributes(host_);
  EXPECT_EQ(host_.LeakReport(), "live objects 1");
  object->Release();

  // The host itself holds two references on this service, so the one in kept makes three.
  tav::Ref<tav::HostValues> kept = Service<tav::HostValues>(host_, tav::kIID_HostValues);
  EXPECT_EQ(host_.LeakReport(), "service HostValues has 3 references, the host holds 2");
  kept.Reset();

  // Unlike the replacement test, the creation reference is kept across the report, which then sees
  // one more than the host holds.
  tav::ITavUnknown* monitor = new Monitor(host_.accounting());
  host_.ProvideService(tav::kIID_HostProgressMonitor, monitor);
  EXPECT_EQ(host_.LeakReport(), "service HostProgressMonitor has 2 references, the host holds 1")
      << "the provider kept its reference";
  monitor->Release();
}

}  // namespace
}  // namespace hostkit
