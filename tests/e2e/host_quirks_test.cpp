// Hosts that answer in ways the writer must survive: a member record index
// outside the source, and member records and key tables longer than the
// chunks they replace.
#include <cstring>

#include "e2e_fixture.h"
#include "hostkit/object.h"

namespace zorb::e2e {
namespace {

using hostkit::MemberType;
using hostkit::MovieBuilder;

// Passes every call to the host's own service, except where a test says.
class QuirkyAccess final : public hostkit::Object<HostMovieAccess> {
 public:
  QuirkyAccess(hostkit::Accounting& a, HostMovieAccess* inner) : Object(a), inner_(inner) { inner_->AddRef(); }
  bool recordIndexMinusOne = false;
  uint32_t recordPadding = 0;
  uint32_t keyTablePadding = 0;

  Result GetProperty(int32_t code, HostMovie* m, HostCastLib* c, const void* in, void* out, uint32_t size) override {
    const Result r = inner_->GetProperty(code, m, c, in, out, size);
    if (r == kOk && code == kPropMemberRecordChunk && recordIndexMinusOne) *static_cast<int32_t*>(out) = -1;
    return r;
  }
  Result GetChunkInfo(int32_t f, int32_t i, Tag* t, uint32_t* s, int32_t* n) override {
    return inner_->GetChunkInfo(f, i, t, s, n);
  }
  Result OpenChunk(int32_t f, int32_t i, void* scratch, ITavStream** s, Tag* t, uint32_t* n) override {
    return inner_->OpenChunk(f, i, scratch, s, t, n);
  }
  Result WriteMemberRecord(HostMovie* m, HostCastLib* c, const MemberRef* member, ITavStream* s) override {
    const Result r = inner_->WriteMemberRecord(m, c, member, s);
    const Bytes padding(recordPadding, 0);
    return r == kOk && recordPadding != 0 ? s->Write(padding.data(), recordPadding, nullptr) : r;
  }
  Result OpenSoundChunk(HostMovie* m, const MemberRef* member, int32_t i, ITavStream** s, Tag* t,
                        uint32_t* n) override {
    return inner_->OpenSoundChunk(m, member, i, s, t, n);
  }
  Result OpenMovieReader(int32_t f, MovieReader* r) override { return inner_->OpenMovieReader(f, r); }
  Result CloseMovieReader(MovieReader* r) override { return inner_->CloseMovieReader(r); }
  Result RetagMemberChunk(MovieReader r, int32_t record, int32_t i, Tag a, Tag b) override {
    return inner_->RetagMemberChunk(r, record, i, a, b);
  }
  // The table followed by padding; too little room asks for more.
  Result WriteKeyTable(MovieReader r, uint8_t bigEndian, uint32_t room, void* dest, uint32_t* written) override {
    Bytes table(1 << 16);
    uint32_t length = 0;
    if (const Result e = inner_->WriteKeyTable(r, bigEndian, uint32_t(table.size()), table.data(), &length); e != kOk) {
      return e;
    }
    *written = length + keyTablePadding;
    if (*written > room) return kErrBadData;
    std::memcpy(dest, table.data(), length);
    std::memset(static_cast<uint8_t*>(dest) + length, 0, keyTablePadding);
    return kOk;
  }

 private:
  ~QuirkyAccess() override { inner_->Release(); }
  HostMovieAccess* inner_;
};

class HostQuirksTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    MovieBuilder b;
    const int32_t lib = b.AddCastLib("L", 2000);
    const MemberRef a = b.AddMember(lib, MemberType::kText, {{"name", hostkit::Str{"a"}}});
    b.AddMemberChunk(a, "STXT", Noise(500, 1));
    const MemberRef c = b.AddMember(lib, MemberType::kText);
    b.AddMemberChunk(c, "STXT", Noise(700, 2));
    b.SetScoreOrder({c, a});
    Open(b.Build());
    // Wrap the service the host installed when the movie was opened.
    Ref<HostMovieAccess> own;
    ASSERT_EQ(host().QueryService(own.put()), kOk);
    quirks_ = new QuirkyAccess(host().accounting(), own.get());
    host().ProvideService(kIID_HostMovieAccess, quirks_);
  }
  void TearDown() override {
    host().WithdrawService(kIID_HostMovieAccess);
    quirks_->Release();
    E2ETest::TearDown();
  }
  QuirkyAccess* quirks_ = nullptr;
};

TEST_F(HostQuirksTest, ARecordIndexOutsideTheSourceMarksNothing) {
  quirks_->recordIndexMinusOne = true;
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  EXPECT_TRUE(VerifyBytes(out).ok());
}

TEST_F(HostQuirksTest, LongerRecordsAndKeyTablesGrowTheSegment) {
  quirks_->recordPadding = 3000;
  quirks_->keyTablePadding = 5000;
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(out, &c).ok());
  for (int32_t i = 0; i < model_->chunkCount(); ++i) {
    const auto* chunk = model_->ChunkAt(i);
    if (chunk == nullptr || i < 3) continue;
    Bytes bytes;
    ASSERT_TRUE(c.ExpandChunk(i, &bytes).ok()) << i;
    uint32_t grown = 0;
    if (chunk->tag == MakeTag("CASt")) grown = 3000;
    if (chunk->tag == MakeTag("KEY*")) grown = 5000;
    EXPECT_EQ(bytes.size(), chunk->size() + grown) << "chunk " << i;
  }
}

}  // namespace
}  // namespace zorb::e2e
