// expand and verify on worker threads (-T) write the same file, print the
// same lines and end with the same code as on one thread, damage included.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cli_fixture.h"
#include "container/container.h"
#include "container/container_bytes.h"
#include "container/read_ahead.h"
#include "hostkit/files/byte_source.h"
#include "hostkit/movie/chunk_source.h"
#include "hostkit/movie/movie_file.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using container::testing::Entry;
using test::ReadFile;

// Bytes that look random, which deflate cannot make smaller.
Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Bytes of 16 symbols, which deflate halves.
Bytes Letters(size_t n, uint32_t seed) {
  Bytes b = Noise(n, seed);
  for (uint8_t& v : b) v = static_cast<uint8_t>('a' + (v >> 4));
  return b;
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ThreadsCli : public CliTest {
 protected:
  // A movie of many chunks: empty, small and large, random and compressible,
  // two of them past what is expanded whole. Compressed to `container`.
  void MakeContainer(const std::string& movie, const std::string& container) {
    hostkit::MovieBuilder b;
    const int32_t lib = b.AddCastLib("Internal", 2000);
    std::vector<tav::MemberRef> order;
    for (uint32_t k = 0; k < 60; ++k) {
      const auto m = b.AddMember(lib, hostkit::MemberType::kOther);
      const size_t size = k == 20      ? container::kWholeChunkLimit + (3u << 20)
                          : k == 41    ? container::kWholeChunkLimit + (1u << 20)
                          : k % 7 == 0 ? k / 7
                                       : (k * 53'011) % 900'000;
      b.AddMemberChunk(m, "XMED", k % 4 == 1 ? Noise(size, k) : Letters(size, k));
      order.push_back(m);
    }
    b.SetScoreOrder(order);
    movie_ = Write(b, movie);
    container_ = Path(container).string();
    const Outcome o = Zorb({"compress", movie_, "-o", container_, "-q"});
    ASSERT_EQ(o.code, 0) << o.err;
  }

  // The container's data-area chunks in the order they are read, the
  // segment's own entry left out.
  std::vector<container::MapEntry> DataChunks(const std::string& path) {
    container::Container c;
    EXPECT_TRUE(container::Container::OpenFile(path, &c).ok());
    std::vector<container::MapEntry> chunks;
    for (const int32_t index : c.ReadOrder()) {
      const container::MapEntry* e = c.Find(index);
      if (e->offset >= 0 && index != container::kSegmentIndex) chunks.push_back(*e);
    }
    dataStart_ = c.header().dataStart;
    return chunks;
  }

  // The container at `path` with map entries changed by `change`, its map
  // compressed again.
  Bytes WithMap(const std::string& path, const std::function<void(std::vector<Entry>&)>& change) {
    container::Container c;
    EXPECT_TRUE(container::Container::OpenFile(path, &c).ok());
    const Bytes bytes = ReadFile(path);
    container::testing::Parts p;
    p.bigEndian = c.header().bigEndian;
    p.mapVersion = c.header().sourceVersionA;
    for (const container::MapEntry& e : c.entries()) {
      p.entries.push_back({static_cast<uint32_t>(e.index), static_cast<uint32_t>(e.offset), e.compressedSize,
                           e.uncompressedSize, static_cast<uint32_t>(e.compressorIndex), e.tag});
    }
    change(p.entries);
    const Bytes body = container::testing::MapBody(p);
    const Bytes abmp = container::testing::Writer(p.bigEndian)
                           .Var(static_cast<uint32_t>(c.header().mapCompressorIndex))
                           .Var(static_cast<uint32_t>(body.size()))
                           .Raw(container::testing::Zlib(body))
                           .bytes();
    const auto map = static_cast<long>(c.sections()[2].offset);
    const auto end = static_cast<long>(c.sections()[3].offset);
    Bytes out = container::testing::Writer(p.bigEndian)
                    .Raw(Bytes(bytes.begin(), bytes.begin() + map))
                    .Tag("ABMP")
                    .Var(static_cast<uint32_t>(abmp.size()))
                    .Raw(abmp)
                    .Raw(Bytes(bytes.begin() + end, bytes.end()))
                    .bytes();
    const Bytes length = container::testing::Writer(p.bigEndian).U32(static_cast<uint32_t>(out.size() - 8)).bytes();
    std::copy(length.begin(), length.end(), out.begin() + 4);
    return out;
  }

  // expand and verify of `container` under -T 1, 2, 4, 15 and every core:
  // the same code, lines and file. The outcome of -T 1.
  std::pair<Outcome, Outcome> ExpectSameForAnyThreads(const std::string& container) {
    std::vector<Outcome> expanded, verified;
    std::vector<Bytes> files;
    for (const char* threads : {"1", "2", "4", "15", "0"}) {
      const fs::path back = Path(std::string("back-") + threads + ".pkmv");
      expanded.push_back(Zorb({"expand", container, "-o", back.string(), "-q", "-T", threads}));
      files.push_back(fs::exists(back) ? ReadFile(back) : Bytes{});
      verified.push_back(Zorb({"verify", "--threads", threads, "-a", movie_, container}));
    }
    for (size_t i = 1; i < expanded.size(); ++i) {
      EXPECT_EQ(expanded[i].code, expanded[0].code) << i;
      EXPECT_EQ(expanded[i].err, expanded[0].err) << i;
      EXPECT_TRUE(files[i] == files[0]) << i;
      EXPECT_EQ(verified[i].code, verified[0].code) << i;
      EXPECT_EQ(verified[i].out, verified[0].out) << i;
      EXPECT_EQ(verified[i].err, verified[0].err) << i;
    }
    return {expanded[0], verified[0]};
  }

  std::string movie_, container_;
  uint64_t dataStart_ = 0;
};

TEST_F(ThreadsCli, ExpandAndVerifyAreTheSameOnAnyNumberOfThreads) {
  MakeContainer("mixed.pkmv", "mixed.zorb");
  // The container has what the threads treat apart: chunks of either side
  // of the size expanded whole, compressed and not (the writer keeps those
  // in deflate's stored blocks), and empty ones.
  size_t incompressible = 0, small = 0, large = 0, empty = 0;
  for (const container::MapEntry& e : DataChunks(container_)) {
    if (e.compressedSize >= e.uncompressedSize && e.uncompressedSize > 1000) ++incompressible;
    if (e.uncompressedSize == 0) ++empty;
    if (e.uncompressedSize > 0) ++(e.uncompressedSize > container::kWholeChunkLimit ? large : small);
  }
  EXPECT_GT(incompressible, 5u);
  EXPECT_GT(small, 40u);
  EXPECT_EQ(large, 2u);
  EXPECT_GT(empty, 0u);

  const auto [expanded, verified] = ExpectSameForAnyThreads(container_);
  EXPECT_EQ(expanded.code, 0) << expanded.err;
  EXPECT_TRUE(ReadFile(Path("back-1.pkmv")) == ReadFile(movie_));
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find(" 0 wrong"), std::string::npos) << verified.out;
}

// Damage in two chunks: the first in order is the one named, however soon
// a worker finds the other, and verify names both alike.
TEST_F(ThreadsCli, DamageIsReportedAsOnOneThread) {
  MakeContainer("mixed.pkmv", "mixed.zorb");
  const std::vector<container::MapEntry> chunks = DataChunks(container_);
  // A byte flipped near the end of the large stream, a byte flipped in the
  // middle of a small one, and a wrong recorded size of another small one
  // further on.
  const container::MapEntry* large = nullptr;
  std::vector<const container::MapEntry*> later;
  for (const container::MapEntry& e : chunks) {
    const bool deflated = e.compressedSize < e.uncompressedSize;
    if (deflated && e.uncompressedSize > container::kWholeChunkLimit && large == nullptr) {
      large = &e;
    } else if (deflated && large != nullptr && e.uncompressedSize > 10'000 && later.size() < 2) {
      later.push_back(&e);
    }
  }
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(later.size(), 2u);
  Bytes flipped = ReadFile(container_);
  flipped[dataStart_ + static_cast<uint32_t>(large->offset) + large->compressedSize * 9 / 10] ^= 0x10;
  flipped[dataStart_ + static_cast<uint32_t>(later[0]->offset) + later[0]->compressedSize / 2] ^= 0x10;
  const std::string damaged = Path("damaged.zorb").string();
  WriteBytes(damaged, flipped);
  const int32_t resized = later[1]->index;
  WriteBytes(damaged, WithMap(damaged, [&](std::vector<Entry>& entries) {
               for (Entry& e : entries) {
                 if (static_cast<int32_t>(e.index) == resized) ++e.uncompressedSize;
               }
             }));

  const auto [expanded, verified] = ExpectSameForAnyThreads(damaged);
  EXPECT_EQ(expanded.code, 1);
  EXPECT_NE(expanded.err.find(container::ChunkName(large->index, large->tag)), std::string::npos) << expanded.err;
  EXPECT_EQ(verified.code, 1);
  for (const container::MapEntry* e : {large, later[0], later[1]}) {
    EXPECT_NE(verified.out.find(container::ChunkName(e->index, e->tag) + ": wrong"), std::string::npos) << verified.out;
  }
  EXPECT_NE(verified.out.find(" 3 wrong"), std::string::npos) << verified.out;

  // With the large chunk whole again, the small one's flip comes first.
  flipped[dataStart_ + static_cast<uint32_t>(large->offset) + large->compressedSize * 9 / 10] ^= 0x10;
  WriteBytes(damaged, flipped);
  const Outcome second = ExpectSameForAnyThreads(damaged).first;
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find(container::ChunkName(later[0]->index, later[0]->tag)), std::string::npos) << second.err;
}

// The source changed where the container is not, in chunks expanded whole
// (which a worker compares) and in pieces: the same first differing byte
// is named on any number of threads.
TEST_F(ThreadsCli, ASourceThatDiffersIsReportedAsOnOneThread) {
  MakeContainer("mixed.pkmv", "mixed.zorb");
  std::shared_ptr<const hostkit::Movie> movie;
  std::string error;
  ASSERT_EQ(hostkit::ReadMovieFile(movie_, &movie, &error), tav::kOk) << error;
  container::Container c;
  ASSERT_TRUE(container::Container::OpenFile(container_, &c).ok());
  Bytes changed = ReadFile(movie_);
  std::vector<std::string> expected;
  size_t whole = 0, pieces = 0;
  for (int32_t i = 3; i < movie->chunkCount(); ++i) {
    const hostkit::Chunk* chunk = movie->ChunkAt(i);
    if (chunk == nullptr || chunk->tag != tav::MakeTag("XMED") || chunk->size() < 2) continue;
    const auto* slice = chunk->slice();
    container::Placement where{};
    ASSERT_NE(slice, nullptr);
    ASSERT_TRUE(c.Locate(i, &where).ok());
    ASSERT_EQ(where, container::Placement::kDataArea);
    size_t* kind = chunk->size() > container::kWholeChunkLimit ? &pieces : &whole;
    if (*kind == 3) continue;
    ++*kind;
    const uint32_t at = chunk->size() / 2 + static_cast<uint32_t>(whole);
    changed[slice->start() + at] ^= 0x01;
    expected.push_back(container::ChunkName(i, chunk->tag) + ": wrong: " + std::to_string(chunk->size()) +
                       " bytes, the source has " + std::to_string(chunk->size()) + "; they differ from byte " +
                       std::to_string(at) + "\n");
  }
  EXPECT_EQ(whole, 3u);
  EXPECT_EQ(pieces, 2u);
  const std::string source = Path("changed.pkmv").string();
  WriteBytes(source, changed);
  std::vector<Outcome> verified;
  for (const char* threads : {"1", "2", "4", "15", "0"})
    verified.push_back(Zorb({"verify", "-T", threads, source, container_}));
  for (const Outcome& o : verified) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, verified[0].out);
    EXPECT_EQ(o.err, verified[0].err);
  }
  for (const std::string& line : expected) EXPECT_NE(verified[0].out.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace zorb::cli
