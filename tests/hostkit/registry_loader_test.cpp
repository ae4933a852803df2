/*
 * Loads real shared libraries through the host, first ones that must be refused and then the built
 * module. The module test follows one lifetime: read the class table, find the registry entry,
 * create an object, release it and unload. Its steps depend on their order, as the module reports
 * that it can unload only after the object is gone.
 */
#include <string>

#include "host_test_support.h"
#include "hostkit/registry/attributes.h"
#include "hostkit/registry/registry.h"
#include "support/module_fixture.h"

namespace hostkit {
namespace {

using testing::HostTest;

TEST_F(HostTest, LoadRefusesWhatIsNoModule) {
  std::unique_ptr<LoadedModule> module;
  EXPECT_EQ(host_.LoadModule("/nonexistent/libnothing.so", &module), tav::kErrFileIo);
  EXPECT_NE(host_.loadError().find("/nonexistent/libnothing.so"), std::string::npos) << host_.loadError();
  // A real library without the exports.
  EXPECT_EQ(host_.LoadModule("libz.so.1", &module), tav::kErrBadData);
  EXPECT_NE(host_.loadError().find("DllGetClassForm"), std::string::npos) << host_.loadError();
  EXPECT_EQ(module, nullptr);
}

// Returns 1 on a match, which ends the walk and comes back from EnumerateEntries. The caller can
// thus tell a find from a walk that ran to the end with kOk.
tav::Result FindCompress(tav::HostAttributes* attributes, const tav::TavId&, const tav::TavId& iid, void* context) {
  if (!tav::SameId(iid, tav::kIID_ITavPlenkFileCompress)) return tav::kOk;
  *static_cast<std::optional<std::string>*>(context) = GetString(attributes, "Name");
  return 1;
}

// The built module loaded by the shared fixture, with no plug-ins beside it:
// the registry holds the module's own entry alone.
class LoaderTest : public zorb::test::ModuleFixture {
 protected:
  bool InstallsCompressors() const override { return false; }
};

// Smoke test of the built module: load, register, create, unload.
TEST_F(LoaderTest, LoadsAndRegistersTheModule) {
  const std::vector<uint8_t>& bytes = module().classInfoBytes();
  // The table holds one record more than the class list, a closing one. The next check expects
  // zeros in the 16 bytes that end four short of the table's end.
  ASSERT_EQ(bytes.size(), (module().classInfo().size() + 1) * tav::kClassInfoRecordSize);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 20, bytes.end() - 4), std::vector<uint8_t>(16, 0));
  EXPECT_GE(module().instanceSize(), sizeof(tav::TavObject));
  std::optional<std::string> name;
  EXPECT_EQ(host().registry()->EnumerateEntries(FindCompress, &name), 1);
  EXPECT_EQ(name, "libzorbfile.so");
  {
    tav::Ref<tav::ITavPlenkFileCompress> compress;
    ASSERT_EQ(host().CreateProvider(compress.put()), tav::kOk);
    EXPECT_NE(module().CanUnloadNow(), tav::kOk);
  }
  EXPECT_EQ(module().CanUnloadNow(), tav::kOk);
  std::unique_ptr<LoadedModule> again;
  EXPECT_EQ(host().LoadModule(zorb::test::kBuiltModulePath, &again), tav::kErrBadParameter);
  // Copied by value, because it is needed after the module and its class list are gone.
  const tav::TavId clsid = module().classInfo().front().clsid;
  UnloadModule();
  EXPECT_FALSE(host().HasClass(clsid));
  EXPECT_TRUE(RegistryOf(host()).entries().empty());
}

}  // namespace
}  // namespace hostkit
