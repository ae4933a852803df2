// The host's side of module objects, driven by an in-process class that
// behaves as a module's does: interface objects from the block's allocator,
// each holding object-level references for itself and its caller.
#include <atomic>
#include <new>
#include <vector>

#include "host_test_support.h"
#include "hostkit/registry/module_object.h"

namespace hostkit {
namespace {

using testing::HostTest;

constexpr tav::TavId kFakeClass{0xfa4e, 0, 0, {1}};
constexpr uint32_t kInstanceSize = 288;

// Global because Create and Destroy are plain functions that get no context of the test. SetUp
// resets it, so counts do not leak from one test to the next.
struct Calls {
  int creates = 0;
  int destroys = 0;
  tav::Result createResult = tav::kOk;
  std::vector<uint8_t> blockAtCreate;
};
Calls calls;

// Holds one instance reference for itself and one for each of its own references. With refs_ at 1
// that makes two, which GetInterface takes before constructing it.
class FakeRegister final : public tav::ITavRegister {
 public:
  explicit FakeRegister(tav::TavObject* instance) : instance_(instance) {}
  tav::Result QueryInterface(const tav::TavId& iid, void** out) override { return instance_->QueryInterface(iid, out); }
  int32_t AddRef() override {
    instance_->AddRef();
    return ++refs_;
  }
  int32_t Release() override {
    const int32_t n = --refs_;
    // Copied out because the destructor may run below, after which the member must not be read.
    tav::TavObject* instance = instance_;
    if (n == 0) {
      // Placement new in memory from the instance's allocator calls for an explicit destructor and
      // FreeBlock instead of delete. The allocator is reached through the instance, so this has to
      // come before the instance references are given up.
      this->~FakeRegister();
      instance->allocator->FreeBlock(this);
      instance->Release();
    }
    // Gives back the caller's share on each call. When the count reaches 0, the object's own share
    // has already gone just above, so the last Release drops two references.
    instance->Release();
    return n;
  }
  tav::Result Register(tav::HostRegistry*, tav::HostAttributes*) override { return tav::kOk; }

 private:
  tav::TavObject* instance_;
  std::atomic<int32_t> refs_{1};
};

tav::Result Create(tav::TavObject* object) {
  ++calls.creates;
  const auto* bytes = reinterpret_cast<const uint8_t*>(object);
  // Copies the block as it stands on entry, so the test can look at what the host prepared before
  // the module wrote anything.
  calls.blockAtCreate.assign(bytes, bytes + kInstanceSize);
  return calls.createResult;
}

void Destroy(tav::TavObject*) { ++calls.destroys; }

tav::Result GetInterface(tav::TavObject* object, const tav::TavId* clsid, const tav::TavId* iid, void** out) {
  if (!tav::SameId(*clsid, kFakeClass) || !tav::SameId(*iid, tav::kIID_ITavRegister)) return tav::kErrBadParameter;
  void* memory = object->allocator->AllocBlock(sizeof(FakeRegister));
  if (memory == nullptr) return tav::kErrOutOfMemory;
  // One reference is for the interface object and one for its caller. Both are taken after the
  // allocation has succeeded, so a failed one leaves nothing to undo.
  object->AddRef();
  object->AddRef();
  *out = static_cast<tav::ITavRegister*>(new (memory) FakeRegister(object));
  return tav::kOk;
}

class ModuleObjectTest : public HostTest {
 protected:
  void SetUp() override {
    calls = Calls{};
    cls_ = std::make_shared<ModuleClass>();
    cls_->clsid = kFakeClass;
    cls_->instanceSize = kInstanceSize;
    cls_->create = Create;
    cls_->destroy = Destroy;
    cls_->getInterface = GetInterface;
    // ITavStream is listed but the fake refuses it, as a module may.
    cls_->interfaces = {tav::kIID_ITavRegister, tav::kIID_ITavStream};
    host_.RegisterClass(
        kFakeClass, [this](const tav::TavId& iid, void** out) { return CreateModuleObject(host_, cls_, iid, out); });
  }
  void TearDown() override {
    // The registered factory captures this fixture, so it is removed before the fixture goes away.
    // The live object count then shows whether a test left an instance behind.
    host_.UnregisterClass(kFakeClass);
    EXPECT_EQ(cls_->liveObjects, 0);
    HostTest::TearDown();
  }

  std::shared_ptr<ModuleClass> cls_;
};

TEST_F(ModuleObjectTest, BlockIsZeroedAndHeadedByTheHost) {
  tav::Ref<tav::ITavUnknown> object;
  ASSERT_EQ(host_.CreateInstance(kFakeClass, object.put()), tav::kOk);
  ASSERT_EQ(calls.creates, 1);
  // Asking for ITavUnknown yields the instance block itself, so the pointer can be read as its
  // header, and one live block is counted instead of two.
  const auto* header = reinterpret_cast<const tav::TavObject*>(object.get());
  EXPECT_EQ(header->callback, host_.callback());
  EXPECT_EQ(header->allocator, host_.allocator());
  EXPECT_NE(header->hostWord2, nullptr);
  const std::vector<uint8_t> rest(calls.blockAtCreate.begin() + sizeof(tav::TavObject), calls.blockAtCreate.end());
  EXPECT_EQ(rest, std::vector<uint8_t>(kInstanceSize - sizeof(tav::TavObject), 0));
  EXPECT_EQ(host_.accounting().liveBlocks, 1);
  EXPECT_EQ(host_.LeakReport(), "live blocks 1; live objects 1");
  object.Reset();
  EXPECT_EQ(calls.destroys, 1);
}

// The block lives while any interface object does, and goes with the last.
TEST_F(ModuleObjectTest, InterfaceObjectsKeepTheBlockAlive) {
  tav::Ref<tav::ITavRegister> reg;
  ASSERT_EQ(host_.CreateInstance(kFakeClass, reg.put()), tav::kOk);
  EXPECT_EQ(host_.accounting().liveBlocks, 2) << "the instance block and the interface object";
  tav::Ref<tav::ITavUnknown> unknown;
  ASSERT_EQ(tav::QueryInterfaceOf(reg, unknown.put()), tav::kOk);
  tav::Ref<tav::ITavRegister> second;
  ASSERT_EQ(tav::QueryInterfaceOf(unknown, second.put()), tav::kOk);
  EXPECT_NE(second.get(), reg.get()) << "each query makes an interface object";
  // Dropping two of the three references must not destroy the instance, as `second` still holds
  // it.
  reg.Reset();
  unknown.Reset();
  EXPECT_EQ(calls.destroys, 0);
  // The value returned is the interface object's own count, not that of the instance behind it.
  EXPECT_EQ(second->AddRef(), 2);
  EXPECT_EQ(second->Release(), 1);
  second.Reset();
  EXPECT_EQ(calls.destroys, 1);
  EXPECT_EQ(host_.accounting().liveBlocks, 0);
}

TEST_F(ModuleObjectTest, InterfacesOutsideTheTableAreNotFound) {
  // Any non-null start value will do; it makes the clearing on failure visible.
  void* out = &out;
  EXPECT_EQ(host_.CreateInstance(kFakeClass, tav::kIID_ITavPlenkFileCompress, &out), tav::kErrNotFound);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host_.CreateInstance(kFakeClass, tav::kIID_ITavStream, &out), tav::kErrBadParameter)
      << "the module's refusal passes through";
  EXPECT_EQ(out, nullptr);
  // Both requests failed after the instance was created, one because the interface is not in the
  // table and one in GetInterface, so both instances had to be destroyed.
  EXPECT_EQ(calls.destroys, 2) << "each object was destroyed";
}

TEST_F(ModuleObjectTest, CreationFailuresLeaveNothing) {
  void* out = nullptr;
  // The first allocation is the instance block, so the failure comes before Create is called.
  host_.faults().FailAt(FaultKind::kBlockAlloc, 1);
  EXPECT_EQ(host_.CreateInstance(kFakeClass, tav::kIID_ITavRegister, &out), tav::kErrOutOfMemory);
  EXPECT_EQ(calls.creates, 0);
  // The interface object's allocation fails after the block's.
  host_.faults().FailAt(FaultKind::kBlockAlloc, 2);
  // The count starts afresh with each FailAt: here the block is allocation 1 and succeeds, and the
  // interface object is allocation 2. The instance already exists by then and is destroyed, which
  // gives the one destroy expected next.
  EXPECT_EQ(host_.CreateInstance(kFakeClass, tav::kIID_ITavRegister, &out), tav::kErrOutOfMemory);
  EXPECT_EQ(calls.destroys, 1);
  // Clears the fault plan so that the next failure can come from Create's result alone.
  host_.faults().Clear();
  calls.createResult = tav::kErrBadData;
  EXPECT_EQ(host_.CreateInstance(kFakeClass, tav::kIID_ITavRegister, &out), tav::kErrBadData);
  EXPECT_EQ(calls.destroys, 1) << "an object whose create failed is not destroyed";
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace hostkit
