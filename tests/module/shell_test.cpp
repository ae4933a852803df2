// The module as the host meets it: its exports, the class-info table, the
// interface objects and their reference counts, and registration.
#include <dlfcn.h>

#include <cstring>
#include <new>

#include "module_fixture.h"

namespace zorb::test {
namespace {

using Bytes = std::vector<uint8_t>;

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Written field by field with shifts, so the expected bytes depend neither on the struct's layout
// nor on the machine's byte order.
void PutId(Bytes& out, const TavId& id) {
  PutLe32(out, id.data1);
  out.push_back(static_cast<uint8_t>(id.data2));
  out.push_back(static_cast<uint8_t>(id.data2 >> 8));
  out.push_back(static_cast<uint8_t>(id.data3));
  out.push_back(static_cast<uint8_t>(id.data3 >> 8));
  out.insert(out.end(), id.data4, id.data4 + 8);
}

class ShellTest : public ModuleTest {
 protected:
  // The cast checks nothing, so Fn has to match the export's real signature.
  template <class Fn>
  Fn Export(const char* name) {
    return reinterpret_cast<Fn>(module().Symbol(name));
  }
  const TavId& ClassId() { return module().classInfo().at(0).clsid; }
};

TEST_F(ShellTest, ClassInfoTableIsFiveRecordsByteForByte) {
  const TavId clsid = ClassId();
  Bytes expected;
  const struct {
    const TavId* iid;
    uint32_t interfaceFlags;
  } rows[] = {{&kIID_IClassFactory, 1},
              {&kIID_ITavPlenkFileCompress, 0x02000000},
              {&kIID_ITavRegister, 0x02000000},
              {&kIID_ITavStream, 0x02000000}};
  for (const auto& row : rows) {
    PutId(expected, clsid);
    PutLe32(expected, 0x0C0000C0);
    PutId(expected, *row.iid);
    PutLe32(expected, row.interfaceFlags);
  }
  expected.resize(expected.size() + 40, 0);  // the terminating record
  EXPECT_EQ(module().classInfoBytes(), expected);
  // Each record is 16 + 4 + 16 + 4 = 40 bytes, so four rows and the terminator make 200.
  ASSERT_EQ(module().classInfoBytes().size(), 200u);
}

TEST_F(ShellTest, ClassInfoFailsCleanlyWithoutMemory) {
  auto getInfo = Export<DllGetClassInfoFn>("DllGetClassInfo");
  host().faults().FailAt(hostkit::FaultKind::kBlockAlloc, 1);
  // Not null to begin with, so the check below shows that the failed call cleared it.
  void* table = reinterpret_cast<void*>(1);
  EXPECT_EQ(getInfo(host().allocator(), &table), kErrOutOfMemory);
  EXPECT_EQ(table, nullptr);
}

TEST_F(ShellTest, ClassFormAnswersOnlyForItsOwnClass) {
  auto getForm = Export<DllGetClassFormFn>("DllGetClassForm");
  uint32_t size = 0;
  ClassCreateFn create = nullptr;
  ClassDestroyFn destroy = nullptr;
  // A null class identifier is answered like the module's own.
  ASSERT_EQ(getForm(nullptr, &size, &create, &destroy), kOk);
  EXPECT_EQ(size, sizeof(TavObject) + sizeof(RunState));
  EXPECT_NE(create, nullptr);
  EXPECT_NE(destroy, nullptr);
  const TavId clsid = ClassId();
  uint32_t sizeAgain = 0;
  EXPECT_EQ(getForm(&clsid, &sizeAgain, &create, &destroy), kOk);
  EXPECT_EQ(sizeAgain, size);

  uint32_t untouched = 77;
  ClassCreateFn c = nullptr;
  ClassDestroyFn d = nullptr;
  // An interface identifier serves as a class the module does not have. The outputs must keep the
  // values set above.
  EXPECT_EQ(getForm(&kIID_ITavStream, &untouched, &c, &d), kErrClassNotFound);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(c, nullptr);
}

TEST_F(ShellTest, GetInterfaceOffersTheThreeInterfacesOnly) {
  auto getInterface = Export<DllGetInterfaceFn>("DllGetInterface");
  auto canUnload = Export<DllCanUnloadNowFn>("DllCanUnloadNow");
  Ref<TavObject> object = NewObject();
  const TavId clsid = ClassId();

  void* place = reinterpret_cast<void*>(1);
  // A refused request leaves the pointer as it was, unlike running out of memory, which clears it.
  EXPECT_EQ(getInterface(object.get(), &clsid, &kIID_ITavUnknown, &place), kErrBadParameter);
  EXPECT_EQ(place, reinterpret_cast<void*>(1));
  EXPECT_EQ(getInterface(object.get(), &kIID_ITavStream, &kIID_ITavStream, &place), kErrBadParameter);

  // The object is alive here, yet the module may be unloaded: only the interface object made next
  // counts as use.
  EXPECT_EQ(canUnload(), kOk);
  Ref<ITavStream> stream;
  ASSERT_EQ(getInterface(object.get(), nullptr, &kIID_ITavStream, reinterpret_cast<void**>(stream.put())), kOk);
  EXPECT_EQ(canUnload(), kErrModuleInUse);
  stream.Reset();
  EXPECT_EQ(canUnload(), kOk);

  auto getClassObject = Export<DllGetClassObjectFn>("DllGetClassObject");
  void* none = nullptr;
  EXPECT_EQ(getClassObject(&clsid, &kIID_ITavUnknown, &none), kErrClassNotFound);
  EXPECT_EQ(none, nullptr);
}

// The object-level count, read as the value AddRef leaves minus the one it adds.
int32_t ObjectRefs(TavObject* object) {
  const int32_t n = object->AddRef() - 1;
  object->Release();
  return n;
}

TEST_F(ShellTest, InterfaceObjectsHoldTwoObjectReferencesAtBirth) {
  auto getInterface = Export<DllGetInterfaceFn>("DllGetInterface");
  Ref<TavObject> object = NewObject();
  // The checks are relative to this count, since the object already has references of its own.
  const int32_t base = ObjectRefs(object.get());

  // A raw pointer, so that each AddRef and Release in the count is one written here.
  ITavStream* stream = nullptr;
  ASSERT_EQ(getInterface(object.get(), nullptr, &kIID_ITavStream, reinterpret_cast<void**>(&stream)), kOk);
  EXPECT_EQ(ObjectRefs(object.get()), base + 2);
  EXPECT_EQ(stream->AddRef(), 2);
  // An AddRef on the interface adds one reference to the object as well. The last Release gives
  // back the two from birth, which takes base + 2 to base.
  EXPECT_EQ(ObjectRefs(object.get()), base + 3);
  EXPECT_EQ(stream->Release(), 1);
  EXPECT_EQ(ObjectRefs(object.get()), base + 2);
  EXPECT_EQ(stream->Release(), 0);
  EXPECT_EQ(ObjectRefs(object.get()), base);
}

TEST_F(ShellTest, QueryInterfaceIsTheObjectsOwn) {
  Ref<TavObject> object = NewObject();
  Ref<ITavStream> stream;
  Ref<ITavRegister> reg;
  Ref<ITavPlenkFileCompress> compress;
  ASSERT_EQ(tav::QueryInterfaceOf(object, stream.put()), kOk);
  ASSERT_EQ(tav::QueryInterfaceOf(object, reg.put()), kOk);
  ASSERT_EQ(tav::QueryInterfaceOf(object, compress.put()), kOk);
  for (ITavUnknown* iface : {static_cast<ITavUnknown*>(stream.get()), static_cast<ITavUnknown*>(reg.get()),
                             static_cast<ITavUnknown*>(compress.get())}) {
    Ref<TavObject> block;
    ASSERT_EQ(tav::QueryInterfaceOf(iface, block.put()), kOk);
    // Whichever interface is asked, the same block comes back, so it can serve as the object's
    // identity.
    EXPECT_EQ(block.get(), object.get());
    Ref<HostHandles> missing;
    // An interface the object lacks must give the same answer through either route.
    EXPECT_EQ(tav::QueryInterfaceOf(iface, missing.put()), tav::QueryInterfaceOf(object, missing.put()));
    EXPECT_FALSE(missing);
  }
}

int handlerCalls = 0;
// Frees nothing; the retry succeeds because the fault hits one allocation only.
void CountingNewHandler() { ++handlerCalls; }

TEST_F(ShellTest, CreationRetriesThroughTheNewHandler) {
  auto getInterface = Export<DllGetInterfaceFn>("DllGetInterface");
  auto canUnload = Export<DllCanUnloadNowFn>("DllCanUnloadNow");
  Ref<TavObject> object = NewObject();
  const int32_t base = ObjectRefs(object.get());

  handlerCalls = 0;
  std::new_handler previous = std::set_new_handler(CountingNewHandler);
  host().faults().FailAt(hostkit::FaultKind::kBlockAlloc, 1);
  Ref<ITavStream> stream;
  EXPECT_EQ(getInterface(object.get(), nullptr, &kIID_ITavStream, reinterpret_cast<void**>(stream.put())), kOk);
  // Put back before the checks, so that no later allocation reaches the counting handler.
  std::set_new_handler(previous);
  EXPECT_EQ(handlerCalls, 1);
  EXPECT_TRUE(stream);
  stream.Reset();

  // With no handler installed there is no retry, and the same single fault is final.
  std::set_new_handler(nullptr);
  host().faults().FailAt(hostkit::FaultKind::kBlockAlloc, 1);
  void* place = reinterpret_cast<void*>(1);
  EXPECT_EQ(getInterface(object.get(), nullptr, &kIID_ITavStream, &place), kErrOutOfMemory);
  std::set_new_handler(previous);
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(canUnload(), kOk);
  // The failed creation must leave neither a module use nor an object reference behind.
  EXPECT_EQ(ObjectRefs(object.get()), base);
}

// A registry that refuses every entry.
class RefusingRegistry final : public hostkit::Object<HostRegistry> {
 public:
  using Object::Object;
  Result AddEntry(HostAttributes*, const TavId&, const TavId&, HostAttributes**) override { return kErrBadData; }
  Result EnumerateEntries(RegistryVisitor, void*) override { return kOk; }
};

TEST_F(ShellTest, RegisterEntersTheFileCompressProvider) {
  // Loading registered it: the host can create the provider by interface.
  Ref<ITavPlenkFileCompress> compress;
  ASSERT_EQ(host().CreateProvider(compress.put()), kOk);

  Ref<ITavRegister> reg;
  ASSERT_EQ(tav::QueryInterfaceOf(compress, reg.put()), kOk);
  Ref<RefusingRegistry> refusing(new RefusingRegistry(host().accounting()));
  // The registry's own error has to come back from Register unchanged.
  EXPECT_EQ(reg->Register(refusing.get(), nullptr), kErrBadData);
}

}  // namespace
}  // namespace zorb::test
