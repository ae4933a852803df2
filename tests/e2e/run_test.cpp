// A run as its caller sees it: progress, cancellation at every checkpoint,
// faults at every point, the file variants, and the bytes of a minimal
// container field by field.
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "e2e_fixture.h"
#include "hostkit/files/file_source.h"
#include "hostkit/files/file_stream.h"
#include "hostkit/files/host_file.h"
#include "hostkit/movie/movie_file.h"
#include "support/files.h"

namespace zorb::e2e {
namespace {

using hostkit::ByteOrder;
using hostkit::MemberType;
using hostkit::MovieBuilder;

std::shared_ptr<const hostkit::Movie> SmallMovie(ByteOrder order = ByteOrder::kBig) {
  MovieBuilder b(order);
  const int32_t lib = b.AddCastLib("Internal", 2000);
  const MemberRef a = b.AddMember(lib, MemberType::kBitmap, {{"width", 10}, {"height", 10}, {"depth", 8}});
  b.AddMemberChunk(a, "BITD", Noise(100, 1));
  const MemberRef s = b.AddMember(lib, MemberType::kSound);
  b.AddMemberChunk(s, "snd ", Noise(3000, 2));
  b.AddMemberChunk(s, "QQQQ", Noise(40000, 3));
  b.AddMemberChunk(s, "ediM", Noise(500, 5));  // of no media format: left out, and its bytes leave the total
  b.AddChunk("FXmp", Noise(600, 4));
  b.SetScoreOrder({s, a});
  return b.Build();
}

TEST_F(E2ETest, ProgressCountsSourceBytes) {
  Open(SmallMovie());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);
  const auto& calls = ProgressLog::calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::make_pair(5, 256));
  EXPECT_EQ(calls[1], std::make_pair(8, 256));
  EXPECT_EQ(calls[2], std::make_pair(10, 256));
  // T: media, "FXmp" and other chunks; the header chunks count their size
  // and five bytes each.
  const int32_t t = 100 + 3000 + 40000 + 600;
  int32_t headerBytes = 0;
  for (int32_t i = 3; i < model_->chunkCount(); ++i) {
    const auto* chunk = model_->ChunkAt(i);
    const Tag tag = chunk->tag;
    if (tag == MakeTag("KEY*") || tag == MakeTag("PKCF") || tag == MakeTag("MCsL") || tag == MakeTag("CAS*") ||
        tag == MakeTag("CASt") || tag == MakeTag("Sord")) {
      headerBytes += static_cast<int32_t>(chunk->size()) + 5;
    }
  }
  // The "ediM" the load order leaves out is taken off after the twentieth
  // was added for it.
  const int32_t total = t + (t + 500) / 20 + headerBytes;
  EXPECT_EQ(calls[3], std::make_pair((total / 256) * 10 + headerBytes, total));
  for (size_t i = 3; i < calls.size(); ++i) EXPECT_EQ(calls[i].second, total);
  EXPECT_EQ(calls.back().first, (total / 256) * 10 + headerBytes + t);
}

TEST_F(E2ETest, CancellingAtEveryCheckpointEndsTheRunCleanly) {
  Open(SmallMovie());
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  const int checkpoints = static_cast<int>(ProgressLog::calls().size());
  // Cancelled before it starts: nothing is written.
  host().cancelFlag() = 1;
  Bytes out;
  EXPECT_EQ(Compress(&out), kErrCancelled);
  EXPECT_TRUE(out.empty());
  for (int k = 1; k < checkpoints; ++k) {
    host().cancelFlag() = 0;
    ProgressLog::calls().clear();
    ProgressLog::cancelAt() = k;
    EXPECT_EQ(Compress(&out), kErrCancelled) << "cancelled during progress call " << k;
    EXPECT_EQ(static_cast<int>(ProgressLog::calls().size()), k);
  }
  host().cancelFlag() = 0;
  ProgressLog::cancelAt() = 0;
  Bytes again;
  ASSERT_EQ(Compress(&again), kOk);
  EXPECT_EQ(again, clean);  // one object serves run after run
}

TEST_F(E2ETest, EveryFaultFailsTheRunAndTheNextRunSucceeds) {
  Open(SmallMovie(ByteOrder::kLittle));
  Bytes clean;
  ASSERT_EQ(Compress(&clean), kOk);
  const int swept = SweepEveryFault(clean);
  std::printf("run fault points swept: %d\n", swept);
  EXPECT_GT(swept, 50);
}

class FileRunTest : public E2ETest {
 protected:
  explicit FileRunTest(hostkit::HostOptions options = {.moveHandlesOnUnlock = true}) : E2ETest(std::move(options)) {}
  void SetUp() override {
    E2ETest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("zorb-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    E2ETest::TearDown();
  }
  Ref<HostFile> File(const std::string& name) {
    return Ref<HostFile>(hostkit::PathFile::New(host().accounting(), host().faults(), (dir_ / name).string()));
  }
  Bytes Read(const std::string& name) { return test::ReadFile(dir_ / name); }
  std::filesystem::path dir_;
};

TEST_F(FileRunTest, CompressingToAFile) {
  Open(SmallMovie());
  Bytes inMemory;
  ASSERT_EQ(Compress(&inMemory), kOk);

  // A new file, then over an existing longer file: the same bytes.
  Ref<HostFile> file = File("movie.zorb");
  ASSERT_EQ(compress_->CompressMovieToFile(movie_.get(), file.get(), nullptr), kOk);
  EXPECT_EQ(Read("movie.zorb"), inMemory);
  std::ofstream(dir_ / "old.zorb", std::ios::binary) << std::string(200000, 'x');
  Ref<HostFile> old = File("old.zorb");
  ASSERT_EQ(compress_->CompressMovieToFile(movie_.get(), old.get(), nullptr), kOk);
  EXPECT_EQ(Read("old.zorb"), inMemory);

  // A folder is refused and left alone.
  std::filesystem::create_directory(dir_ / "folder");
  Ref<HostFile> folder = File("folder");
  EXPECT_EQ(compress_->CompressMovieToFile(movie_.get(), folder.get(), nullptr), kErrBadParameter);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));

  // A failing run deletes the file, also one that existed before.
  host().cancelFlag() = 1;
  EXPECT_EQ(compress_->CompressMovieToFile(movie_.get(), old.get(), nullptr), kErrCancelled);
  host().cancelFlag() = 0;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "old.zorb"));
}

// Handles stay in place: moving the chunk map on every unlock checks the
// module's pointers, but costs the whole map each time.
class ManyChunksRunTest : public FileRunTest {
 protected:
  ManyChunksRunTest() : FileRunTest({}) {}
};

// A movie file of many small chunks, half of them owned: reading it and
// compressing it into a file cost system calls by the buffer, not by the
// chunk, and the file holds what the run gives in memory.
TEST_F(ManyChunksRunTest, SystemCallsGoByTheBufferNotByTheChunk) {
  constexpr int kChunks = 10000;
  MovieBuilder b;
  const int32_t lib = b.AddCastLib("Internal", 2000);
  std::vector<MemberRef> order;
  for (int i = 0; i < kChunks; ++i) {
    if (i % 2 != 0) {
      b.AddChunk("XDAT", Noise(100, i));
      continue;
    }
    const MemberRef m = b.AddMember(lib, MemberType::kOther);
    b.AddMemberChunk(m, "XMED", Noise(100, i));
    order.push_back(m);
  }
  b.SetScoreOrder(order);
  const std::string moviePath = (dir_ / "many.pkmv").string();
  std::string error;
  ASSERT_EQ(hostkit::WriteMovieFile(*b.Build(), moviePath, &error), kOk) << error;
  std::shared_ptr<hostkit::FileSource> source;
  ASSERT_EQ(hostkit::FileSource::Open(moviePath, &source, &error), kOk) << error;
  std::shared_ptr<const hostkit::Movie> movie;
  ASSERT_EQ(hostkit::ReadMovieImage(moviePath, source, &movie, &error), kOk) << error;
  // Half-filled buffers at worst, and a few calls for the header and maps.
  const uint64_t readBound = source->size() / (hostkit::FileSource::kWindowSize / 2) + 16;
  EXPECT_LE(source->reads(), readBound);

  Open(movie);
  const uint64_t readsBefore = source->reads();
  Bytes inMemory;
  ASSERT_EQ(Compress(&inMemory), kOk);
  EXPECT_LE(source->reads() - readsBefore, readBound);

  Ref<hostkit::FileStream> output(
      hostkit::FileStream::New(host().accounting(), host().faults(), (dir_ / "many.zorb").string()));
  ASSERT_EQ(output->Open(kStreamModeReadWrite, kOpenOptionStream), kOk);
  ASSERT_EQ(output->HoldWrites(true), kOk);
  ASSERT_EQ(compress_->CompressMovie(movie_.get(), output.get(), nullptr), kOk);
  ASSERT_EQ(output->HoldWrites(false), kOk);
  ASSERT_EQ(output->Close(), kOk);
  EXPECT_LE(output->writes(), inMemory.size() / (hostkit::FileStream::kBufferSize / 2) + 16);
  EXPECT_EQ(Read("many.zorb"), inMemory);
}

// Expands a zlib stream of known length.
Bytes Inflate(const uint8_t* data, size_t size, size_t expanded) {
  Bytes out(expanded);
  uLongf length = expanded;
  EXPECT_EQ(uncompress(out.data(), &length, data, size), Z_OK);
  EXPECT_EQ(length, expanded);
  return out;
}

TEST_F(E2ETest, AMinimalContainerFieldByField) {
  // Index 3 "KEY*", 4 "PKCF", 5 "MCsL", 6 "CAS*" (an empty library), 7 a
  // three-byte chunk of a tag in no table, 8 an empty score order.
  MovieBuilder b;
  b.AddCastLib("L", 2000);
  b.AddChunk("ZQZQ", Bytes{'a', 'b', 'c'});
  b.SetScoreOrder({});
  Open(b.Build());
  Bytes out;
  ASSERT_EQ(Compress(&out), kOk);

  size_t at = 0;
  auto expect = [&](const Bytes& bytes, const char* field) {
    ASSERT_LE(at + bytes.size(), out.size()) << field;
    EXPECT_EQ(Bytes(out.begin() + long(at), out.begin() + long(at + bytes.size())), bytes) << field;
    at += bytes.size();
  };
  auto be32 = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  auto varint = [](uint32_t v) {
    Bytes groups;
    do {
      groups.insert(groups.begin(), uint8_t((v & 0x7F) | 0x80));
      v >>= 7;
    } while (v != 0);
    groups.back() &= 0x7F;
    return groups;
  };

  expect({'R', 'I', 'F', 'X'}, "outer tag");
  expect(be32(uint32_t(out.size() - 8)), "container length: everything after this field");
  expect({'F', 'G', 'D', 'M'}, "form type: a movie");
  // "Fver": length 14; 0x501; chunk 1's first word and its word at offset 8,
  // read little-endian ("imap": version 1, file version 0x0100, big-endian
  // in the file); the version text "zorb#0.1".
  expect({'F', 'v', 'e', 'r', 0x12, 0x8A, 0x01}, "Fver tag, length, format version");
  expect(varint(0x01000000), "sourceVersionA");
  expect(varint(0x00010000), "sourceVersionB");
  expect({8, 'z', 'o', 'r', 'b', '#', '0', '.', '1'}, "version text");
  // "Fcdr": the compressor table, compressed by the standard compressor.
  expect({'F', 'c', 'd', 'r'}, "Fcdr tag");
  const uint32_t tableLength = out[at++];
  ASSERT_LT(tableLength, 128u);
  const std::string name = hostkit::kDeflateCompressorName;
  const Bytes table = Inflate(&out[at], tableLength, 2 + 16 + name.size() + 1);
  at += tableLength;
  EXPECT_EQ(Bytes(table.begin(), table.begin() + 2), (Bytes{0, 1})) << "one compressor, big-endian count";
  EXPECT_EQ(Bytes(table.begin() + 2, table.begin() + 6), be32(hostkit::kDeflateCompressorId.data1));
  EXPECT_EQ(std::string(table.begin() + 18, table.end() - 1), name);
  // "ABMP": compressor 0, the map body's length, the compressed body.
  expect({'A', 'B', 'M', 'P'}, "ABMP tag");
  const uint32_t abmpLength = out[at++];
  ASSERT_LT(abmpLength, 128u);
  EXPECT_EQ(out[at++], 0) << "map compressed by compressor 0";
  const uint32_t bodyLength = out[at++];
  const Bytes body = Inflate(&out[at], abmpLength - 2, bodyLength);
  at += abmpLength - 2;
  expect({'F', 'G', 'E', 'I', 0}, "FGEI: tag and length 0");
  const size_t dataStart = at;

  // The map body: version word, last index 8, seven entries (2 to 8).
  Bytes expected = varint(0x01000000);
  expected.push_back(8);
  expected.push_back(7);
  const Bytes segmentEntry(body.begin() + long(expected.size()), body.begin() + long(expected.size()) + 1);
  EXPECT_EQ(segmentEntry, Bytes{2}) << "first entry: index 2";
  const auto& chunks = model_->chunks();
  // Entry 2: the initial load segment at offset 0 of the data area.
  container::Container c;
  ASSERT_TRUE(container::Container::OpenBytes(out, &c).ok());
  const container::MapEntry* ils = c.Find(2);
  ASSERT_NE(ils, nullptr);
  uint32_t segmentLength = 5;  // one byte of index per header chunk
  for (int32_t i : {3, 4, 5, 6, 8}) segmentLength += chunks[size_t(i)].size();
  Bytes e2 = {2, 0};
  for (Bytes v : {varint(ils->compressedSize), varint(segmentLength)}) e2.insert(e2.end(), v.begin(), v.end());
  e2.insert(e2.end(), {0, 'I', 'L', 'S', ' '});
  expected.insert(expected.end(), e2.begin(), e2.end());
  // Header chunks: in the segment (offset -1), their own size twice,
  // compressor 0, their tag; entry 7 comes between them.
  auto headerEntry = [&](int32_t i) {
    Bytes e = {uint8_t(i), 0x8F, 0xFF, 0xFF, 0xFF, 0x7F};
    const uint32_t size = chunks[size_t(i)].size();
    for (Bytes v : {varint(size), varint(size)}) e.insert(e.end(), v.begin(), v.end());
    e.push_back(0);
    const Bytes tag = be32(chunks[size_t(i)].tag);
    e.insert(e.end(), tag.begin(), tag.end());
    expected.insert(expected.end(), e.begin(), e.end());
  };
  for (int32_t i : {3, 4, 5, 6}) headerEntry(i);
  // Entry 7: after the segment in the data area.
  const container::MapEntry* loose = c.Find(7);
  ASSERT_NE(loose, nullptr);
  Bytes e7 = {7};
  for (Bytes v : {varint(ils->compressedSize), varint(loose->compressedSize), varint(3)}) {
    e7.insert(e7.end(), v.begin(), v.end());
  }
  e7.insert(e7.end(), {0, 'Z', 'Q', 'Z', 'Q'});
  expected.insert(expected.end(), e7.begin(), e7.end());
  headerEntry(8);
  EXPECT_EQ(body, expected);

  // The data area: the segment (index, bytes, in segment order KEY*, PKCF,
  // Sord, CAS*, MCsL), then "abc", each a zlib stream; nothing after.
  const Bytes segment = Inflate(&out[dataStart], ils->compressedSize, segmentLength);
  Bytes plain;
  for (int32_t i : {3, 4, 8, 6, 5}) {
    plain.push_back(uint8_t(i));
    Bytes bytes(chunks[size_t(i)].size());
    ASSERT_EQ(chunks[size_t(i)].Read(0, bytes.data(), uint32_t(bytes.size())), kOk);
    plain.insert(plain.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(segment, plain);
  EXPECT_EQ(Inflate(&out[dataStart + ils->compressedSize], loose->compressedSize, 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(out.size(), dataStart + ils->compressedSize + loose->compressedSize);
}

}  // namespace
}  // namespace zorb::e2e
