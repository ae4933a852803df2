// The integrity check of a container without its source, on the hand-made
// reference container and on chunks that claim a JPEG.
#include "container/integrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "container_bytes.h"
#include "hostkit/media/jpeg.h"

namespace container::testing {
namespace {

using tav::MakeTag;

// A 16 x 16 JPEG, as the host kit encodes one.
Bytes SmallJpeg(bool progressive = false) {
  struct Grey final : hostkit::PixelRows {
    uint32_t width() const override { return 16; }
    uint32_t height() const override { return 16; }
    void Row(uint32_t y, uint8_t* rgb) const noexcept override {
      for (uint32_t i = 0; i < 48; ++i) rgb[i] = static_cast<uint8_t>(y * 16 + i);
    }
  };
  struct Sink {
    Bytes bytes;
    static tav::Result Write(void* context, const uint8_t* b, size_t n) noexcept {
      static_cast<Sink*>(context)->bytes.insert(static_cast<Sink*>(context)->bytes.end(), b, b + n);
      return tav::kOk;
    }
  } sink;
  std::string error;
  hostkit::JpegOptions options;
  options.progressive = progressive;
  EXPECT_EQ(hostkit::EncodeJpeg(Grey(), options, Sink::Write, &sink, &error), tav::kOk) << error;
  return sink.bytes;
}

IntegrityReport Check(const Parts& p) {
  Container c;
  const Status s = Container::OpenBytes(Assemble(p), &c);
  EXPECT_TRUE(s.ok()) << s.message;
  return CheckContainer(c);
}

// Every kind of chunk counted where it belongs: chunks 2, 3 and 20 to 23
// (the segment and what is in it), 6 and 9 (deflated) and 7 (written empty)
// checked, 4 not written, 8 stored as is.
TEST(IntegrityTest, TheReferenceContainerIsIntactButForItsStoredChunk) {
  for (bool big : {true, false}) {
    const IntegrityReport r = Check(MakeMovieParts(big));
    EXPECT_TRUE(r.ok()) << r.problems.front();
    EXPECT_EQ(r.chunks, 11u);
    EXPECT_EQ(r.checked, 9u);
    EXPECT_EQ(r.notWritten, 1u);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(r.unchecked, std::vector<std::string>{
                               "chunk 8 (\"snd \"): stored as is, without a checksum: its 5 bytes cannot be checked"});
  }
}

// An "ediM" stored as is after the others: bytes that begin a JPEG are
// decoded, others are not.
TEST(IntegrityTest, MediaThatBeginsAJpegIsDecoded) {
  const Bytes jpeg = SmallJpeg();
  // The same JPEG claiming 65500 x 65500 pixels, cut a few bytes into its
  // image data: it ends as damage at the first missing byte, not after four
  // billion pixels decoded from nothing.
  const auto claimHuge = [](Bytes b, uint8_t frame) {
    for (size_t i = 2; i + 9 < b.size(); ++i) {
      if (b[i] == 0xFF && b[i + 1] == frame) {
        for (size_t k = 0; k < 4; ++k) b[i + 5 + k] = k % 2 == 0 ? 0xFF : 0xDC;
        break;
      }
    }
    return b;
  };
  Bytes claims = claimHuge(jpeg, 0xC0);
  // A progressive one keeps every coefficient, far more than may be taken
  // to decode it: deflated, its stream is still read to its checksum.
  const Bytes hugeJpeg = claimHuge(SmallJpeg(true), 0xC2);
  const auto hugeSize = static_cast<uint32_t>(hugeJpeg.size());
  const Bytes huge = Zlib(hugeJpeg);
  Bytes hugeDamaged = huge;
  hugeDamaged.back() ^= 1;
  for (size_t i = 2; i + 1 < claims.size(); ++i) {
    if (claims[i] == 0xFF && claims[i + 1] == 0xDA) {
      claims.resize(i + 20);
      break;
    }
  }
  struct Case {
    const char* what;
    Bytes media;
    std::string problem;  // "" for none
    std::string unchecked;
    uint32_t size = 0;  // deflated to this many bytes (compressor 1); 0: stored as is
  };
  const std::string tooLarge = "chunk 30 (\"ediM\"): a JPEG of 65500 x 65500 pixels, more than 64 MiB can decode";
  const std::vector<Case> cases = {
      {"a JPEG", jpeg, "",
       "chunk 30 (\"ediM\"): stored as is, without a checksum: its " + std::to_string(jpeg.size()) +
           " bytes cannot be checked (they decode as a JPEG)"},
      {"a JPEG cut short", claims, "chunk 30 (\"ediM\"): JPEG damaged: ", ""},
      {"a JPEG of three bytes", {0xFF, 0xD8, 0xFF}, "chunk 30 (\"ediM\"): JPEG damaged: ", ""},
      {"media of another format",
       {0xFF, 0xD8, 0x00, 0x01},
       "",
       "chunk 30 (\"ediM\"): stored as is, without a checksum: its 4 bytes cannot be checked"},
      {"a JPEG too large to decode", huge, "", tooLarge, hugeSize},
      {"a JPEG too large to decode, its checksum wrong", hugeDamaged,
       "chunk 30 (\"ediM\"): corrupt zlib data (incorrect data check)", "", hugeSize},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Parts p = MakeMovieParts(true);
    const auto stored = static_cast<uint32_t>(k.media.size());
    p.entries.push_back({30, static_cast<uint32_t>(p.data.size()), stored, k.size != 0 ? k.size : stored,
                         k.size != 0 ? 1u : 0u, MakeTag("ediM")});
    p.data.insert(p.data.end(), k.media.begin(), k.media.end());
    const IntegrityReport r = Check(p);
    if (k.problem.empty()) {
      EXPECT_TRUE(r.ok()) << r.problems.front();
      ASSERT_EQ(r.unchecked.size(), 2u);
      EXPECT_EQ(r.unchecked[1], k.unchecked);
    } else {
      ASSERT_EQ(r.problems.size(), 1u);
      EXPECT_EQ(r.problems[0].rfind(k.problem, 0), 0u) << r.problems[0];
      EXPECT_EQ(r.damaged, 1u);
    }
  }
}

// What the format fixes, and what expand asks of the structures, seen from
// the container alone: each change makes the reference movie damaged, with
// a line saying why.
TEST(IntegrityTest, WhatTheFormatFixesIsChecked) {
  const auto entry = [](Parts& p, uint32_t index) -> Entry& {
    for (Entry& e : p.entries) {
      if (e.index == index) return e;
    }
    ADD_FAILURE() << "no entry " << index;
    return p.entries.front();
  };
  // The segment's stored bytes replaced; the chunks after it move along.
  const auto segment = [](Parts& p, const Bytes& walk) {
    const Bytes packed = Zlib(walk);
    const int64_t shift = static_cast<int64_t>(packed.size()) - p.entries[0].compressedSize;
    p.data.erase(p.data.begin(), p.data.begin() + p.entries[0].compressedSize);
    p.data.insert(p.data.begin(), packed.begin(), packed.end());
    for (Entry& e : p.entries) {
      if (e.offset != 0xFFFFFFFF && e.index != 2) e.offset = static_cast<uint32_t>(e.offset + shift);
    }
    p.entries[0].compressedSize = static_cast<uint32_t>(packed.size());
    p.entries[0].uncompressedSize = static_cast<uint32_t>(walk.size());
  };
  struct Case {
    const char* what;
    std::function<void(Parts&)> change;
    std::string line;  // begins one of the problems
  };
  const std::vector<Case> cases = {
      {"entry 2 missing", [](Parts& p) { p.entries.erase(p.entries.begin()); },
       "ABMP: no entry 2, which holds the initial load segment \"ILS \""},
      {"entry 2 not at offset 0",
       [](Parts& p) {
         // Behind the other chunks, which move to the front.
         const uint32_t n = p.entries[0].compressedSize;
         const Bytes stored(p.data.begin(), p.data.begin() + n);
         p.data.erase(p.data.begin(), p.data.begin() + n);
         for (Entry& e : p.entries) {
           if (e.offset != 0xFFFFFFFF) e.offset -= n;
         }
         p.entries[0].offset = static_cast<uint32_t>(p.data.size());
         p.data.insert(p.data.end(), stored.begin(), stored.end());
       },
       "ABMP: chunk 2 (\"ILS \") at offset "},
      {"a chunk of the segment with compressor index 2", [&](Parts& p) { entry(p, 21).compressorIndex = 2; },
       "ABMP: chunk 21 (\"PKCF\"): compressor index 2, but it has no bytes of its own in the data area"},
      {"a chunk not written with compressor index 1", [&](Parts& p) { entry(p, 4).compressorIndex = 1; },
       "ABMP: chunk 4 (\"\\x00\\x00\\x00\\x00\"): compressor index 1"},
      {"a segment of zeros that no chunk lies in",
       [&](Parts& p) {
         // The structures move to the end of the data area, stored as is,
         // and the chunk not written goes: no entry is placed in the segment.
         std::erase_if(p.entries, [](const Entry& e) { return e.index == 4; });
         std::vector<Entry> moved;
         const Bytes walk = MovieWalk(p.bigEndian, &moved);
         segment(p, Bytes(300, 0));
         size_t at = 0;
         for (Entry& e : moved) {
           at += 1;  // its index, one byte
           entry(p, e.index).offset = static_cast<uint32_t>(p.data.size());
           p.data.insert(p.data.end(), walk.begin() + static_cast<long>(at),
                         walk.begin() + static_cast<long>(at + e.compressedSize));
           at += e.compressedSize;
         }
       },
       "chunk 2 (\"ILS \"): walk at byte 0: chunk 0 is not in the map"},
      {"the cast list's slots retagged", [&](Parts& p) { entry(p, 22).tag = MakeTag("QQQQ"); },
       "chunk 23 (\"MCsL\"): cast library 1: its slots, chunk 22 (\"QQQQ\"), are not stored as \"CAS*\""},
      {"the key table retagged", [&](Parts& p) { entry(p, 20).tag = MakeTag("QQQQ"); },
       "the chunks it holds make no movie: "},
  };
  for (bool big : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (big ? ", big-endian" : ", little-endian"));
      Parts p = MakeMovieParts(big);
      k.change(p);
      const IntegrityReport r = Check(p);
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(std::any_of(r.problems.begin(), r.problems.end(), [&](const std::string& line) {
        return line.rfind(k.line, 0) == 0;
      })) << (r.problems.empty() ? "no problem" : r.problems.front());
    }
  }
}

}  // namespace
}  // namespace container::testing
