// The built module in a host (support/module_fixture.h) with a movie access
// service that answers nothing, for tests of the module's operations one by
// one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "hostkit/files/byte_stream.h"
#include "hostkit/host.h"
#include "hostkit/object.h"
#include "module/run/file_compress_table.h"
#include "module/run/run_state.h"
#include "module/stream/stream_table.h"
#include "support/module_fixture.h"

namespace zorb::test {

using namespace tav;

// Movie access for runs that read no movie.
class SilentMovieAccess final : public hostkit::Object<HostMovieAccess> {
 public:
  using Object::Object;
  Result GetProperty(int32_t, HostMovie*, HostCastLib*, const void*, void*, uint32_t) override { return kErrNotFound; }
  Result GetChunkInfo(int32_t, int32_t, Tag*, uint32_t*, int32_t*) override { return kErrNotFound; }
  Result OpenChunk(int32_t, int32_t, void*, ITavStream** s, Tag*, uint32_t*) override {
    *s = nullptr;
    return kErrNotFound;
  }
  Result WriteMemberRecord(HostMovie*, HostCastLib*, const MemberRef*, ITavStream*) override { return kErrNotFound; }
  Result OpenSoundChunk(HostMovie*, const MemberRef*, int32_t, ITavStream** s, Tag*, uint32_t*) override {
    *s = nullptr;
    return kErrNotFound;
  }
  Result OpenMovieReader(int32_t, MovieReader*) override { return kErrNotFound; }
  Result CloseMovieReader(MovieReader* r) override {
    *r = 0;
    return kOk;
  }
  Result RetagMemberChunk(MovieReader, int32_t, int32_t, Tag, Tag) override { return kErrNotFound; }
  Result WriteKeyTable(MovieReader, uint8_t, uint32_t, void*, uint32_t*) override { return kErrNotFound; }
};

// One attribute of a registry entry.
using AttrValue = std::variant<int32_t, std::string, std::vector<uint8_t>>;
struct Attr {
  const char* key;
  AttrValue value;
};

class ModuleTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    if (HasFatalFailure()) return;
    auto* access = new SilentMovieAccess(host().accounting());
    host().ProvideService(kIID_HostMovieAccess, access);
    access->Release();
  }

  // The class identifier of the nth test plug-in.
  static TavId PluginId(uint32_t n) { return TavId{0xC0DE0000u + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

  // Enters (clsid, iid) in the host's registry with `attrs`.
  void AddEntry(const TavId& clsid, const TavId& iid, std::initializer_list<Attr> attrs) {
    HostAttributes* entry = nullptr;
    ASSERT_EQ(host().registry()->AddEntry(nullptr, clsid, iid, &entry), kOk);
    for (const Attr& a : attrs) {
      if (auto* i = std::get_if<int32_t>(&a.value)) {
        ASSERT_EQ(entry->SetValue(kAttrInteger, i, 4, a.key), kOk);
      } else if (auto* s = std::get_if<std::string>(&a.value)) {
        ASSERT_EQ(entry->SetValue(kAttrString, s->c_str(), 0, a.key), kOk);
      } else {
        const auto& b = std::get<std::vector<uint8_t>>(a.value);
        ASSERT_EQ(entry->SetValue(kAttrBytes, b.data(), static_cast<uint32_t>(b.size()), a.key), kOk);
      }
    }
  }

  // A handle holding `bytes`; the caller frees it.
  TavHandle HandleWith(const std::string& bytes) {
    TavHandle h = host().handles()->AllocHandle(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(host().handles()->LockHandle(h), bytes.data(), bytes.size());
    if (!bytes.empty()) host().handles()->UnlockHandle(h);
    return h;
  }
  std::string HandleBytes(TavHandle h) {
    const uint32_t size = host().handles()->GetHandleSize(h);
    auto* p = static_cast<const char*>(host().handles()->LockHandle(h));
    std::string s(p, size);
    host().handles()->UnlockHandle(h);
    return s;
  }

  // A new ZorbFile object (its block is its ITavUnknown).
  Ref<TavObject> NewObject() {
    Ref<TavObject> object;
    EXPECT_EQ(host().CreateInstance(module().classInfo().at(0).clsid, object.put()), kOk);
    return object;
  }

  // The file-compress interface of a new object, with its whole table.
  Ref<FileCompressTable> NewCompressor() {
    Ref<ITavPlenkFileCompress> compress;
    EXPECT_EQ(host().CreateProvider(compress.put()), kOk);
    return Ref<FileCompressTable>(static_cast<FileCompressTable*>(compress.release()));
  }

  // The run state of the object behind any of its interfaces.
  RunState& StateBehind(ITavUnknown* iface) {
    Ref<TavObject> block;
    EXPECT_EQ(tav::QueryInterfaceOf(iface, block.put()), kOk);
    return StateOf(block.get());
  }

  // A memory stream of the module over `handle`.
  Ref<StreamTable> NewMemoryStream(TavHandle handle, int32_t readable, int32_t writable) {
    Ref<ITavStream> stream;
    Ref<TavObject> object = NewObject();
    EXPECT_EQ(tav::QueryInterfaceOf(object, stream.put()), kOk);
    auto* table = static_cast<StreamTable*>(stream.release());
    EXPECT_EQ(table->SetMemoryMode(host().handles(), handle, readable, writable), kOk);
    return Ref<StreamTable>(table);
  }
};

// A file-compress object and a host output stream to write to, for tests of the
// operations of a run; Begin() sets the run up, TearDown ends it.
class RunTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    output_ = Ref<hostkit::ByteStream>(hostkit::ByteStream::New(host().accounting(), host().faults()));
    compress_ = NewCompressor();
  }
  void TearDown() override {
    if (begun_) {
      EXPECT_EQ(compress_->EndRun(), kOk);
    }
    compress_.Reset();
    output_.Reset();
    ModuleTest::TearDown();
  }
  // BeginRun with no movie: services, symbols and the compressor registry.
  Result Begin() {
    begun_ = true;
    return compress_->BeginRun(nullptr, nullptr, nullptr, output_.get(), nullptr);
  }
  RunState& State() { return StateBehind(compress_.get()); }

  Ref<FileCompressTable> compress_;
  Ref<hostkit::ByteStream> output_;  // the host's output stream, in memory

 private:
  bool begun_ = false;
};

}  // namespace zorb::test
