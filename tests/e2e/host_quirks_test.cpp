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
  // Members the host answers for as if they were others: a score entry of
  // cast library 0 or member 0 that this host takes for a member it has.
  std::vector<std::pair<MemberRef, MemberRef>> aliases;
  // Record chunks the host names for members, whatever their own are.
  std::vector<std::pair<MemberRef, int32_t>> records;

  Result GetProperty(int32_t code, HostMovie* m, HostCastLib* c, const void* in, void* out, uint32_t size) override {
    const bool ofMember = code == kPropMemberRecordChunk || code == kPropMemberChunks || code == kPropMemberChunkTags;
    const MemberRef asked = ofMember ? *static_cast<const MemberRef*>(in) : MemberRef{};
    MemberRef answered = asked;
    for (const auto& [from, to] : aliases) {
      if (ofMember && Same(from, asked)) answered = to;
    }
    const Result r = inner_->GetProperty(code, m, c, ofMember ? &answered : in, out, size);
    if (r == kOk && code == kPropMemberRecordChunk && recordIndexMinusOne) *static_cast<int32_t*>(out) = -1;
    for (const auto& [member, record] : records) {
      if (r == kOk && code == kPropMemberRecordChunk && Same(member, asked)) *static_cast<int32_t*>(out) = record;
    }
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
  static bool Same(const MemberRef& a, const MemberRef& b) {
    return a.castLibNumber == b.castLibNumber && a.memberNumber == b.memberNumber;
  }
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
    OpenQuirky(b.Build());
  }
  void TearDown() override {
    Unwrap();
    E2ETest::TearDown();
  }
  // Opens `movie` with the host's service wrapped (opening installs the
  // host's own again).
  void OpenQuirky(std::shared_ptr<const hostkit::Movie> movie) {
    Unwrap();
    castLib_.Reset();
    movie_.Reset();
    Open(std::move(movie));
    Ref<HostMovieAccess> own;
    ASSERT_EQ(host().QueryService(own.put()), kOk);
    quirks_ = new QuirkyAccess(host().accounting(), own.get());
    host().ProvideService(kIID_HostMovieAccess, quirks_);
  }
  void Unwrap() {
    if (quirks_ == nullptr) return;
    host().WithdrawService(kIID_HostMovieAccess);
    quirks_->Release();
    quirks_ = nullptr;
  }
  // The chunk's bytes as the container holds them.
  static Bytes Expanded(container::Container& c, int32_t index) {
    Bytes bytes;
    EXPECT_TRUE(c.ExpandChunk(index, &bytes).ok()) << index;
    return bytes;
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

// A record is written afresh (here padded by the host) only for a member of
// the load order with both numbers nonzero and a record of some size; any
// other is copied as the source has it.
TEST_F(HostQuirksTest, RecordsOfNoProperOwnerAreCopiedUnchanged) {
  MovieBuilder b;
  const int32_t lib = b.AddCastLib("L", 2000);
  MemberRef m[4];
  for (int i = 0; i < 4; ++i) b.AddMemberChunk(m[i] = b.AddMember(lib, MemberType::kText), "STXT", Noise(40, i));
  const int32_t empty = b.AddChunk("CASt");
  // Taken for members 1 and 2 by this host.
  const MemberRef noLib{0, 1}, noMember{lib, 0};
  b.SetScoreOrder({noLib, noMember, m[2], m[3]});
  OpenQuirky(b.Build());
  quirks_->recordPadding = 3000;
  quirks_->aliases = {{noLib, m[0]}, {noMember, m[1]}};
  quirks_->records = {{m[3], empty}};
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(std::move(out), &c).ok());
  for (int i = 0; i < 2; ++i) {
    const hostkit::Member* member = model_->FindMember(m[i]);
    EXPECT_EQ(Expanded(c, member->recordIndex), model_->MemberRecordBytes(*member)) << "member " << i + 1;
  }
  EXPECT_EQ(Expanded(c, model_->FindMember(m[2])->recordIndex).size(),
            model_->MemberRecordBytes(*model_->FindMember(m[2])).size() + 3000);
  EXPECT_EQ(c.Find(empty)->uncompressedSize, 0u);
}

// An "ediM" that is a member's record in this host's eyes, outside the load
// order: no member being written owns it, so it is listed and not written.
TEST_F(HostQuirksTest, AnEmbeddedMediaChunkOutsideTheLoadOrderIsNotWritten) {
  MovieBuilder b;
  const MemberRef m = b.AddMember(b.AddCastLib("L", 2000), MemberType::kText);
  b.AddMemberChunk(m, "STXT", Noise(40, 1));
  const int32_t media = b.AddChunk("ediM", Noise(60, 2));
  b.SetScoreOrder({m});
  OpenQuirky(b.Build());
  quirks_->records = {{m, media}};
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(std::move(out), &c).ok());
  ASSERT_NE(c.Find(media), nullptr);
  EXPECT_EQ(c.Find(media)->offset, -1);
  EXPECT_EQ(c.Find(media)->compressedSize, 0u);
}

}  // namespace
}  // namespace zorb::e2e
