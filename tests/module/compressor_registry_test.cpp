// The compressor registry a run builds from the host's registry of plug-in
// classes: which entries become descriptors, and in which order they are
// tried.
#include "module/compress/compressor_registry.h"

#include <string>

#include "module_fixture.h"

namespace zorb::test {
namespace {

// A plug-in that compresses nothing; it counts the compressor interfaces it
// is asked for.
class IdleCompressor final : public hostkit::Object<ITavGeneralCompressor, ITavTypedCompressor> {
 public:
  // The count lives in the fixture and is reached by pointer, so it adds up over the instances and
  // outlasts them.
  IdleCompressor(hostkit::Accounting& a, int* asked) : Object(a), asked_(asked) {}
  Result QueryInterface(const TavId& iid, void** out) override {
    // A request for the base interface is not counted, so creating an instance through it leaves
    // the count at 0. A request for a compressor interface raises it, even one that fails.
    if (!SameId(iid, kIID_ITavUnknown)) ++*asked_;
    return Object::QueryInterface(iid, out);
  }
  Result Begin(ITavStream*, ITavStream*) override { return kErrNotHandled; }
  Result Begin(ITavStream*, Tag, ITavStream*) override { return kErrNotHandled; }
  Result Continue(ITavStream*, ITavStream*) override { return kErrNotHandled; }
  Result Finish(ITavStream*, ITavStream*, TavId*) override { return kErrNotHandled; }
  Result Finish(ITavStream*, ITavStream*, TavId*, uint32_t*) override { return kErrNotHandled; }
  Result Abort() override { return kOk; }
  Result GetCompressorName(const TavId&, char*) override { return kErrBadParameter; }

 private:
  int* asked_;
};

// Fills the host's registry before Begin is called, since Begin is what builds the run's
// descriptor lists from it. A test adds its entries, calls Begin, then reads the lists in State().
class RegistryTest : public RunTest {
 public:
  // Stays false here, so the lists hold just what a test registers and can be compared in full.
  bool InstallsCompressors() const override { return installDefaults_; }

  // Registers a plug-in class and enters it for `iid` with `attrs`.
  void AddPlugin(uint32_t n, const TavId& iid, std::initializer_list<Attr> attrs, bool registerClass = true) {
    // With registerClass false the entry is still made, but it names a class the host cannot
    // create.
    const TavId clsid = PluginId(n);
    if (registerClass) {
      host().RegisterClass(clsid, [this](const TavId& want, void** out) {
        auto* c = new IdleCompressor(host().accounting(), &asked_);
        const Result r = c->QueryInterface(want, out);
        // Drops the creator's reference. After a successful query the caller's reference keeps the
        // object alive; after a failed one this release destroys it, so nothing leaks.
        c->Release();
        return r;
      });
    }
    AddEntry(clsid, iid, attrs);
  }
  void AddGeneral(uint32_t n, int32_t level, int32_t speed, const std::string& name) {
    AddPlugin(n, kIID_ITavGeneralCompressor, {{"CompressLevel", level}, {"Speed", speed}, {"Name", name}});
  }
  // The names of a list, in the order its compressors are tried.
  static std::vector<std::string> Names(const CompressorDescriptor* d) {
    std::vector<std::string> names;
    for (; d != nullptr; d = d->next) names.emplace_back(d->name);
    return names;
  }

  bool installDefaults_ = false;
  int asked_ = 0;
};

// Higher level comes first, and at equal level the lower speed. On a full tie the later entry goes
// ahead, so "five-one-later" precedes "five-one". Levels compare as signed numbers: -3 comes after
// 0.
TEST_F(RegistryTest, GeneralCompressorsRunFromHighestLevelThenLowestSpeed) {
  AddGeneral(1, 5, 2, "five-two");
  AddGeneral(2, 9, 7, "nine-seven");
  AddGeneral(3, 5, 1, "five-one");
  AddGeneral(4, 0, 0, "zero");
  AddGeneral(5, -3, 0, "minus-three");
  AddGeneral(6, 5, 1, "five-one-later");
  // Begin succeeds although this entry has no attributes, whereas a general compressor lacking
  // Name would fail the build.
  AddPlugin(7, kIID_ITavStream, {});  // another interface: ignored, no attribute read
  ASSERT_EQ(Begin(), kOk);
  EXPECT_EQ(Names(State().generalList),
            (std::vector<std::string>{"nine-seven", "five-one-later", "five-one", "five-two", "zero", "minus-three"}));
  EXPECT_EQ(State().typedList, nullptr);
  EXPECT_EQ(asked_, 0);  // compressor interfaces are asked for on first use only
}

TEST_F(RegistryTest, TypedAndImageCompressorsKeepTheirAttributes) {
  AddGeneral(1, 1, 1, "general");
  const std::vector<uint8_t> types(32, 7);
  AddPlugin(2, kIID_ITavTypedCompressor,
            {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("typed")}, {"PlenkTypes", types}});
  // A typed entry without PlenkTypes is left out of the list and the build still succeeds, unlike
  // one without Speed, which ends it with kErrNotFound.
  AddPlugin(3, kIID_ITavTypedCompressor, {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("no types")}});
  AddPlugin(
      4, kIID_ITavImageCompressor,
      {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("image")}, {"ImageQuality", 80}, {"ImageTypes", 5}});
  ASSERT_EQ(Begin(), kOk);
  ASSERT_EQ(Names(State().typedList), std::vector<std::string>{"typed"});
  const CompressorDescriptor* typed = State().typedList;
  // The length counts bytes, so the 32-byte attribute gives 32.
  ASSERT_EQ(typed->typeListLength, 32u);
  EXPECT_EQ(std::vector<uint8_t>(typed->typeList, typed->typeList + 32), types);
  ASSERT_EQ(Names(State().imageList), std::vector<std::string>{"image"});
  EXPECT_EQ(State().imageList->imageQuality, 80);
  EXPECT_EQ(State().imageList->imageTypes, 5);
}

// Each case puts one faulty entry beside a sound general compressor. Without the sound one, Begin
// could fail for want of any general compressor and hide the error under test.
TEST_F(RegistryTest, BrokenEntriesFailTheBuildAndLeakNothing) {
  struct Case {
    const char* what;
    std::function<void(RegistryTest&)> add;
    Result expected;
  };
  const Case cases[] = {
      {"typed without Speed",
       [](RegistryTest& t) {
         t.AddPlugin(2, kIID_ITavTypedCompressor,
                     {{"CompressLevel", 3}, {"Name", std::string("t")}, {"PlenkTypes", std::vector<uint8_t>(16, 1)}});
       },
       kErrNotFound},
      {"general without Name",
       [](RegistryTest& t) {
         t.AddPlugin(2, kIID_ITavGeneralCompressor, {{"CompressLevel", 3}, {"Speed", 1}});
       },
       kErrNotFound},
      {"image without ImageTypes",
       [](RegistryTest& t) {
         t.AddPlugin(2, kIID_ITavImageCompressor,
                     {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("i")}, {"ImageQuality", 1}});
       },
       kErrNotFound},
      {"class that cannot be created",
       [](RegistryTest& t) {
         t.AddPlugin(2, kIID_ITavGeneralCompressor, {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("gone")}},
                     false);
       },
       kErrClassNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already set the fixture up once, and entries pile up in the host's
    // registry. Tearing down and setting up again gives each case an empty registry; the
    // framework's own teardown ends the last round.
    TearDown();
    SetUp();
    AddGeneral(1, 1, 1, "general");
    c.add(*this);
    EXPECT_EQ(Begin(), c.expected);
  }
}

// The typed entry is complete, so the refusal comes from the empty general list alone.
TEST_F(RegistryTest, AHostWithoutGeneralCompressorsIsRefused) {
  AddPlugin(2, kIID_ITavTypedCompressor,
            {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("t")}, {"PlenkTypes", std::vector<uint8_t>(16)}});
  EXPECT_EQ(Begin(), kErrBadParameter);
}

// Fails the first allocation of a kind, then the second, and so on, until Begin finishes without
// reaching the chosen one. That last round must succeed, which shows that the earlier failures
// left the host usable.
TEST_F(RegistryTest, SetupFailsCleanlyAtEveryAllocation) {
  AddGeneral(1, 1, 1, "general");
  AddPlugin(2, kIID_ITavTypedCompressor,
            {{"CompressLevel", 3}, {"Speed", 1}, {"Name", std::string("t")}, {"PlenkTypes", std::vector<uint8_t>(16)}});
  // Taken before the first Begin, so it holds the registered classes and entries but nothing that
  // belongs to a run.
  const std::string before = host().accounting().Describe();
  int swept = 0;
  for (hostkit::FaultKind kind : {hostkit::FaultKind::kBlockAlloc, hostkit::FaultKind::kHandleAlloc}) {
    for (uint64_t n = 1;; ++n) {
      host().faults().Clear();
      host().faults().FailAt(kind, n);
      const Result r = Begin();
      // Read before EndRun, so a fault met while ending the run is not taken for one met by Begin.
      const bool injected = host().faults().Injected() > 0;
      // Runs after failed and successful starts alike: a run that failed halfway must still end
      // with kOk and give back what it took.
      EXPECT_EQ(compress_->EndRun(), kOk);
      if (!injected) {
        EXPECT_EQ(r, kOk);
        break;
      }
      EXPECT_NE(r, kOk) << hostkit::FaultKindName(kind) << " " << n;
      EXPECT_EQ(host().accounting().Describe(), before) << hostkit::FaultKindName(kind) << " " << n;
      ++swept;
    }
  }
  host().faults().Clear();
  // Guards against a sweep that passes because no fault was ever injected: at least three
  // allocations must have been made to fail.
  EXPECT_GE(swept, 3);
}

}  // namespace
}  // namespace zorb::test
