// `zorb test` and `zorb expand` agree: a small movie's container, mutated
// one field at a time (the header, each map entry's tag, offset, sizes and
// compressor index, the initial load segment) and in the ways damage was
// once missed, is checked as `test` checks it and expanded by zorb itself.
// Neither may crash; a container test passes must expand, and one it calls
// damaged expand refuses with test's first line, writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "cli_fixture.h"
#include "container/container.h"
#include "container/container_bytes.h"
#include "container/integrity.h"
#include "hostkit/movie/movie_builder.h"
#include "hostkit/tag_text.h"
#include "support/files.h"

namespace zorb::cli {
namespace {

using container::testing::Entry;
using container::testing::Parts;

constexpr uint32_t kNone = 0xFFFFFFFF;  // -1 in a map entry

// Smooth with mild noise at 32 bits per pixel, so it is stored as a JPEG.
Bytes Photo(int w, int h) {
  Bytes out;
  uint32_t noise = 99;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245 + 12345;
      const auto n = static_cast<int>((noise >> 16) % 7);
      out.insert(out.end(), {0xFF, static_cast<uint8_t>(40 + 180 * x / w + n),
                             static_cast<uint8_t>(60 + 150 * y / h + n), static_cast<uint8_t>(100 + (x * y) % 50 + n)});
    }
  }
  return out;
}

// A container as parts that assemble again: the sections' bodies, the map
// and the data area as they are in `bytes`.
Parts Disassemble(const Bytes& bytes) {
  container::Container c;
  EXPECT_TRUE(container::Container::OpenBytes(bytes, &c).ok());
  Parts p;
  p.bigEndian = c.header().bigEndian;
  p.form = c.header().formType;
  const auto body = [&](size_t k) {
    const container::SectionInfo& s = c.sections()[k];
    return Bytes(bytes.begin() + static_cast<long>(s.bodyOffset),
                 bytes.begin() + static_cast<long>(s.bodyOffset + s.length));
  };
  p.fver = body(0);
  p.fcdrBody = body(1);
  p.mapCompressor = static_cast<uint32_t>(c.header().mapCompressorIndex);
  p.mapVersion = c.header().sourceVersionA;
  for (const container::MapEntry& e : c.entries()) {
    p.entries.push_back({static_cast<uint32_t>(e.index), static_cast<uint32_t>(e.offset), e.compressedSize,
                         e.uncompressedSize, static_cast<uint32_t>(e.compressorIndex), e.tag});
  }
  p.data.assign(bytes.begin() + static_cast<long>(c.header().dataStart), bytes.end());
  return p;
}

Entry* FindEntry(Parts& p, uint32_t index) {
  for (Entry& e : p.entries) {
    if (e.index == index) return &e;
  }
  return nullptr;
}

// Puts `stored` in place of the stored bytes of chunk `index`, which then
// expands to `size` bytes; the chunks after it move.
void Replace(Parts& p, uint32_t index, const Bytes& stored, uint32_t size) {
  Entry& e = *FindEntry(p, index);
  const auto at = static_cast<long>(e.offset);
  p.data.erase(p.data.begin() + at, p.data.begin() + at + e.compressedSize);
  p.data.insert(p.data.begin() + at, stored.begin(), stored.end());
  const int64_t shift = static_cast<int64_t>(stored.size()) - e.compressedSize;
  for (Entry& other : p.entries) {
    if (other.offset != kNone && other.offset > e.offset) other.offset = static_cast<uint32_t>(other.offset + shift);
  }
  e.compressedSize = static_cast<uint32_t>(stored.size());
  e.uncompressedSize = size;
}

struct Mutant {
  std::string what;
  std::function<void(Parts&)> change;
  bool mustBeDamaged = false;  // damage test once missed
  bool verifyRefuses = false;  // and verify against the movie too
};

class Mutants : public CliTest {
 protected:
  // The movie: two cast libraries, a text, a sound, a photograph stored as
  // a JPEG and a member of the second library, in a score order.
  Bytes Container(hostkit::ByteOrder order) {
    hostkit::MovieBuilder b(order);
    const int32_t one = b.AddCastLib("Internal", 2000);
    const int32_t two = b.AddCastLib("Extra", 2000);
    const auto text = b.AddMember(one, hostkit::MemberType::kText);
    b.AddMemberChunk(text, "STXT", Bytes(3000, 'a'));
    const auto sound = b.AddMember(one, hostkit::MemberType::kSound);
    b.AddMemberChunk(sound, "snd ", container::testing::Pattern(700, 5));
    const auto photo = b.AddMember(one, hostkit::MemberType::kBitmap,
                                   {{"width", 48},
                                    {"height", 32},
                                    {"depth", 32},
                                    {"imageCompression", hostkit::Sym{"Jpeg"}},
                                    {"imageQuality", 75}});
    b.AddMemberChunk(photo, "BITD", Photo(48, 32));
    const auto other = b.AddMember(two, hostkit::MemberType::kOther);
    b.AddMemberChunk(other, "XMED", container::testing::Pattern(2000, 9));
    b.SetScoreOrder({other, text, photo, sound});
    Write(b, "movie.pkmv");
    const Outcome o = Zorb({"compress", "-q", "-f", Path("movie.pkmv").string(), "-o", Path("movie.zorb").string()});
    EXPECT_EQ(o.code, 0) << o.err;
    return test::ReadFile(Path("movie.zorb"));
  }

  // Test's verdict in process, then zorb expand on the same file, over an
  // earlier output: what test calls damaged expand refuses, with test's
  // first line, leaving the earlier output as it was and no file of its
  // own.
  void Run(const Mutant& m, const Bytes& bytes) {
    SCOPED_TRACE(m.what);
    bool intact = false;
    std::string first;
    {
      container::Container c;
      const container::Status opened = container::Container::OpenBytes(bytes, &c);
      if (opened.ok()) {
        const container::IntegrityReport r = container::CheckContainer(c);
        intact = r.ok();
        if (!intact) first = r.problems.front();
      } else {
        first = opened.message;
      }
    }
    const fs::path file = Path("mutant.zorb");
    const fs::path movie = Path("mutant.pkmv");
    const auto put = [](const fs::path& path, const Bytes& b) {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    put(file, bytes);
    const Bytes earlier{'Q', 'Q', 'Q', 'Q'};
    const std::set<fs::path> files = Files();
    // The damage once missed on several threads too, where chunks are
    // expanded and JPEGs decoded on other threads than the one writing.
    const std::vector<const char*> counts = m.mustBeDamaged ? std::vector{"1", "4"} : std::vector{"1"};
    for (const char* threads : counts) {
      SCOPED_TRACE(std::string("-T ") + threads);
      put(movie, earlier);
      const Outcome o = Zorb({"expand", "-q", "-f", "-T", threads, file.string(), "-o", movie.string()});
      if (intact) {
        EXPECT_EQ(o.code, 0) << "test calls intact what expand refuses: " << o.err;
        break;
      }
      EXPECT_EQ(o.code, 1) << "test calls damaged what expand rebuilds: " << first;
      EXPECT_EQ(o.err, "zorb expand: " + file.string() + ": " + first + "\n");
      EXPECT_EQ(test::ReadFile(movie), earlier);
      EXPECT_EQ(Files(), files);
    }
    if (m.mustBeDamaged) {
      EXPECT_FALSE(intact);
    }
    if (m.verifyRefuses) {
      const Outcome v = Zorb({"verify", "-q", Path("movie.pkmv").string(), file.string()});
      EXPECT_EQ(v.code, 1) << v.out << v.err;
    }
    ++ran_;
    if (intact) ++intact_;
  }

  // The files in the test's folder, but what zorb printed.
  std::set<fs::path> Files() const {
    std::set<fs::path> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "stdout" && e.path().filename() != "stderr") names.insert(e.path().filename());
    }
    return names;
  }

  size_t ran_ = 0, intact_ = 0;
};

// Single-field changes of every map entry and of the header.
std::vector<Mutant> Systematic(const Parts& good, size_t compressors) {
  std::vector<Mutant> out;
  const auto add = [&](std::string what, std::function<void(Parts&)> change) {
    out.push_back({std::move(what), std::move(change)});
  };
  add("form type FGDC", [](Parts& p) { p.form = tav::MakeTag("FGDC"); });
  add("map version word + 1", [](Parts& p) { ++p.mapVersion; });
  add("last index + 1", [](Parts& p) { p.lastIndex = p.entries.back().index + 1; });
  for (uint32_t k = 0; k <= compressors; ++k) {
    add("map compressor " + std::to_string(k), [k](Parts& p) { p.mapCompressor = k; });
  }
  for (const Entry& e : good.entries) {
    const uint32_t i = e.index;
    const std::string name = "chunk " + std::to_string(i) + " ";
    const auto field = [&](const char* what, std::function<void(Entry&)> change) {
      add(name + what, [i, change](Parts& p) { change(*FindEntry(p, i)); });
    };
    for (const tav::Tag tag : {tav::MakeTag("QQQQ"), hostkit::kTagCastSlots, hostkit::kTagMemberRecord,
                               hostkit::kTagKeyTable, hostkit::kTagCastList, hostkit::kTagConfig,
                               hostkit::kTagScoreOrder, tav::MakeTag("ILS "), tav::MakeTag("ediM")}) {
      if (tag == e.tag) continue;
      field(("retagged " + hostkit::TagText(tag)).c_str(), [tag](Entry& x) { x.tag = tag; });
    }
    field("offset + 1", [](Entry& x) { ++x.offset; });
    field("offset - 1", [](Entry& x) { --x.offset; });
    field("offset 0", [](Entry& x) { x.offset = 0; });
    field("offset -1", [](Entry& x) { x.offset = kNone; });
    field("compressedSize + 1", [](Entry& x) { ++x.compressedSize; });
    field("compressedSize - 1", [](Entry& x) { --x.compressedSize; });
    field("uncompressedSize + 1", [](Entry& x) { ++x.uncompressedSize; });
    field("uncompressedSize - 1", [](Entry& x) { --x.uncompressedSize; });
    field("both sizes + 1", [](Entry& x) { ++x.compressedSize, ++x.uncompressedSize; });
    for (uint32_t k = 0; k <= compressors; ++k) {
      if (k == e.compressorIndex) continue;
      field(("compressor " + std::to_string(k)).c_str(), [k](Entry& x) { x.compressorIndex = k; });
    }
    field("compressor -1", [](Entry& x) { x.compressorIndex = kNone; });
    field("removed from the map", [](Entry& x) { x.index = kNone; });
  }
  // "removed": an index no entry can have, taken out before assembly.
  for (Mutant& m : out) {
    m.change = [change = m.change](Parts& p) {
      change(p);
      std::erase_if(p.entries, [](const Entry& x) { return x.index == kNone; });
    };
  }
  return out;
}

// The damage that test once called intact.
std::vector<Mutant> Named(const Parts& good) {
  std::vector<Mutant> out;
  const auto add = [&](std::string what, std::function<void(Parts&)> change) {
    out.push_back({std::move(what), std::move(change), true});
  };
  const Entry segment = good.entries[0];
  add("the segment's bytes zeros, deflated", [segment](Parts& p) {
    Replace(p, 2, container::testing::Zlib(Bytes(segment.uncompressedSize, 0)), segment.uncompressedSize);
  });
  // Past the size a segment is held whole in, so it is walked in blocks.
  add("the segment a 40 MiB deflated bomb", [](Parts& p) {
    const uint32_t size = 40u << 20;
    Replace(p, 2, container::testing::Zlib(Bytes(size, 0)), size);
  });
  add("entry 2 missing", [](Parts& p) { p.entries.erase(p.entries.begin()); });
  add("a byte after the data area's last chunk", [](Parts& p) { p.data.push_back(0); });
  // The movie holds no chunk 1, but the container lists one: it is read
  // all the same.
  add("chunk 1 listed, its stream's checksum wrong", [segment](Parts& p) {
    Bytes stored = container::testing::Zlib(Bytes(100, 'q'));
    stored.back() ^= 1;
    p.entries.insert(p.entries.begin(), {1, static_cast<uint32_t>(p.data.size()), static_cast<uint32_t>(stored.size()),
                                         100, segment.compressorIndex, tav::MakeTag("QQQQ")});
    p.data.insert(p.data.end(), stored.begin(), stored.end());
  });
  add("entry 2 moved behind the other chunks", [segment](Parts& p) {
    const Bytes stored(p.data.begin(), p.data.begin() + segment.compressedSize);
    p.data.erase(p.data.begin(), p.data.begin() + segment.compressedSize);
    for (Entry& e : p.entries) {
      if (e.offset != kNone) e.offset -= segment.compressedSize;
    }
    p.entries[0].offset = static_cast<uint32_t>(p.data.size());
    p.data.insert(p.data.end(), stored.begin(), stored.end());
  });
  for (const Entry& e : good.entries) {
    const uint32_t i = e.index;
    if (e.offset == kNone && e.compressedSize != 0) {
      add("chunk " + std::to_string(i) + " in the segment with compressor index 1",
          [i](Parts& p) { FindEntry(p, i)->compressorIndex = 1; });
      out.back().verifyRefuses = true;
    }
    if (e.tag == hostkit::kTagCastSlots || e.tag == hostkit::kTagMemberRecord || e.tag == hostkit::kTagKeyTable ||
        e.tag == hostkit::kTagCastList || e.tag == hostkit::kTagConfig) {
      add("chunk " + std::to_string(i) + " retagged QQQQ",
          [i](Parts& p) { FindEntry(p, i)->tag = tav::MakeTag("QQQQ"); });
    }
    if (e.tag == tav::MakeTag("ediM")) {
      add("chunk " + std::to_string(i) + ", a JPEG member's, not a JPEG", [i](Parts& p) {
        const Entry& x = *FindEntry(p, i);
        std::fill_n(p.data.begin() + x.offset, x.compressedSize, 0x5A);
      });
      // Stored as is, so no checksum covers it: only decoding finds the
      // image's end marker a few bytes early, in its coded data.
      add("chunk " + std::to_string(i) + ", a JPEG, ends early", [i](Parts& p) {
        const Entry& x = *FindEntry(p, i);
        ASSERT_NE(x.compressorIndex, p.entries[0].compressorIndex) << "not stored as is";
        p.data[x.offset + x.compressedSize - 16] = 0xFF;
        p.data[x.offset + x.compressedSize - 15] = 0xD9;
      });
    }
  }
  return out;
}

TEST_F(Mutants, WhatTestCallsIntactExpandRebuilds) {
  for (const hostkit::ByteOrder order : {hostkit::ByteOrder::kBig, hostkit::ByteOrder::kLittle}) {
    SCOPED_TRACE(order == hostkit::ByteOrder::kBig ? "big-endian" : "little-endian");
    const Bytes original = Container(order);
    const Parts good = Disassemble(original);
    container::Container c;
    ASSERT_TRUE(container::Container::OpenBytes(original, &c).ok());
    const size_t compressors = c.compressors().size();
    // The photograph became a JPEG, so its member's record says so.
    ASSERT_TRUE(std::any_of(good.entries.begin(), good.entries.end(),
                            [](const Entry& e) { return e.tag == tav::MakeTag("ediM"); }));
    Run({"unchanged", [](Parts&) {}}, container::testing::Assemble(good));
    ASSERT_EQ(intact_, 1u) << "the unchanged container is not intact";
    for (const std::vector<Mutant>& table : {Systematic(good, compressors), Named(good)}) {
      for (const Mutant& m : table) {
        Parts p = good;
        m.change(p);
        Run(m, container::testing::Assemble(p));
      }
    }
    // The table reached containers test calls intact as well as damaged.
    EXPECT_GT(intact_, 1u);
    EXPECT_LT(intact_, ran_);
    ran_ = intact_ = 0;
  }
}

}  // namespace
}  // namespace zorb::cli
