/*
 * Builds package bytes with MakePackage, opens them with Package::OpenBytes at a given start, and
 * compares the parsed header and the expanded inputs with what went in. One parameterized suite
 * covers well-formed layouts; the other damages one thing at a time and expects kErrBadData with a
 * message naming it. Damage to the framing must already fail the open, while damage that shows
 * only when a stream is inflated must let the open succeed and fail in ExpandInput.
 */
#include <gtest/gtest.h>

#include <functional>

#include "container/package.h"
#include "container_bytes.h"

namespace container::testing {
namespace {

constexpr uint8_t kTag[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// `start` goes to both MakePackage and OpenBytes. `riffAt` is where "RIFF" must then lie: an odd
// start is followed by one pad byte, so 5 gives 6, while 4 stays 4.
struct Layout {
  const char* name;
  uint64_t start;
  bool second;
  size_t size1;
  uint64_t riffAt;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Layout; without it a failing parameter is printed as raw bytes.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class PackageLayout : public ReaderTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(PackageLayout, ReadsHeaderTagAndBothInputs) {
  const Layout& l = GetParam();
  const Bytes input1 = Pattern(l.size1, 0x21);
  const Bytes input2 = Pattern(777, 0x05);
  const Bytes bytes = MakePackage(l.start, input1, l.second ? &input2 : nullptr, kTag);
  ASSERT_EQ(Bytes(bytes.begin() + static_cast<long>(l.riffAt), bytes.begin() + static_cast<long>(l.riffAt) + 4),
            (Bytes{'R', 'I', 'F', 'F'}));
  if (l.second) {
    // The file holds the tag's bytes 3, 2, 1, 0, 7, 6, 5, 4.
    const auto words = bytes.begin() + static_cast<long>(l.riffAt) + 24;
    EXPECT_EQ(Bytes(words, words + 8), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
  }

  Package p;
  const Status s = Package::OpenBytes(bytes, &p, l.start);
  ASSERT_TRUE(s.ok()) << s.message;
  const PackageHeader& h = p.header();
  EXPECT_EQ(h.riffOffset, l.riffAt);
  EXPECT_EQ(h.headerSize, 28u);
  EXPECT_EQ(h.inputSize1, l.size1);
  EXPECT_EQ(h.inputSize2, l.second ? 777u : 0u);
  // The form size leaves out the 8 bytes of "RIFF" and the size itself: 48 bytes before the packed
  // data, less 8, are 40. The chunk size counts from offset 20, so it takes in the 28-byte header
  // and the packed data.
  EXPECT_EQ(h.formSize, 40 + h.packedSize1 + h.packedSize2);
  EXPECT_EQ(h.chunkSize, 28 + h.packedSize1 + h.packedSize2);
  EXPECT_EQ(p.hasSecondInput(), l.second);
  const std::array<uint8_t, 8> noTag{};
  const std::array<uint8_t, 8> tag{1, 2, 3, 4, 5, 6, 7, 8};
  // kTag is handed to MakePackage in every layout, but without a second input the header reads
  // back as zeros.
  EXPECT_EQ(h.tag, l.second ? tag : noTag);

  // Starts with a stale byte, so an expansion that appended instead of replacing would show. An
  // absent second input expands to nothing and still succeeds; only an input number such as 3 is a
  // bad parameter.
  Bytes got = {9};
  ASSERT_TRUE(p.ExpandInput(1, &got).ok());
  EXPECT_EQ(got, input1);
  ASSERT_TRUE(p.ExpandInput(2, &got).ok());
  EXPECT_EQ(got, l.second ? input2 : Bytes{});
  EXPECT_EQ(p.ExpandInput(3, &got).code, tav::kErrBadParameter);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PackageLayout,
                         ::testing::Values(Layout{"AtZero", 0, false, 1000, 0}, Layout{"WithSecond", 0, true, 1000, 0},
                                           Layout{"OddStart", 5, true, 1000, 6}, Layout{"EvenStart", 4, false, 33, 4},
                                           Layout{"EmptyFirst", 0, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Patches the big-endian word at `offset` from the package's "RIFF".
Bytes WithWord(size_t offset, uint32_t value) {
  // Both inputs are present and 500 bytes long, and the package starts at 0, so `offset` indexes
  // the bytes directly.
  const Bytes input = Pattern(500, 1);
  Bytes b = MakePackage(0, input, &input, kTag);
  for (int i = 0; i < 4; ++i) b[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return b;
}

uint32_t WordAt(const Bytes& b, size_t offset) {
  return static_cast<uint32_t>(b[offset]) << 24 | static_cast<uint32_t>(b[offset + 1]) << 16 |
         static_cast<uint32_t>(b[offset + 2]) << 8 | b[offset + 3];
}

// `message` need only occur somewhere in the error text. With `input` 1 or 2 the open must succeed
// and expanding that input must fail.
struct PackageDamage {
  const char* name;
  std::function<Bytes()> make;
  uint64_t start;
  int input;  // 0: Open fails
  const char* message;
};
void PrintTo(const PackageDamage& d, std::ostream* os) { *os << d.name; }

const PackageDamage kPackageDamages[] = {
    {"TooShort", [] { return Bytes(47, 0); }, 0, 0, "package: 47 bytes from \"RIFF\" on, fewer than the 48"},
    {"BadMagic", [] { return WithWord(0, tav::MakeTag("RIFX")); }, 0, 0, "package: magic \"RIFX\" at 0"},
    {"BadFormType", [] { return WithWord(8, tav::MakeTag("QQQQ")); }, 0, 0, "package: form type \"QQQQ\""},
    {"BadChunkTag", [] { return WithWord(12, tav::MakeTag("ZZZZ")); }, 0, 0, "package: chunk \"ZZZZ\""},
    {"FormSizeMismatch",
     [] {
       // Writing "RIFF" over itself leaves the package intact; the byte appended afterwards is the
       // only damage.
       Bytes b = WithWord(0, tav::MakeTag("RIFF"));
       b.push_back(0);
       return b;
     },
     0, 0, "package: form size"},
    {"ChunkSizeMismatch",
     [] {
       Bytes b = WithWord(0, tav::MakeTag("RIFF"));
       return WithWord(16, WordAt(b, 16) - 1);
     },
     0, 0, "FILE: chunk size"},
    {"HeaderSizeNot28", [] { return WithWord(20, 32); }, 0, 0, "FILE: header size 32, expected 28"},
    {"PackedSizesDisagree",
     [] {
       const Bytes b = WithWord(0, tav::MakeTag("RIFF"));
       // Offset 40 holds the first packed size; one more makes the two sizes disagree with the
       // unchanged chunk size.
       return WithWord(40, WordAt(b, 40) + 1);
     },
     0, 0, "FILE: packed sizes"},
    {"InputSizeWithoutData",
     [] {
       Bytes b = MakePackage(0, Bytes{}, nullptr, kTag);
       // The lowest byte of the big-endian word at 32, so the size becomes 10 while nothing is
       // stored.
       b[35] = 10;  // inputSize1
       return b;
     },
     0, 0, "FILE: input 1: 10 bytes, 0 stored"},
    {"PadNotZero",
     [] {
       const Bytes input = Pattern(10, 1);
       Bytes b = MakePackage(3, input, nullptr, kTag);
       // With start 3 the pad is at index 3 and "RIFF" follows at 4.
       b[3] = 0x01;
       return b;
     },
     3, 0, "package: the byte at odd start 3 is not the zero pad"},
    {"CorruptZlib",
     [] {
       const Bytes input = Pattern(500, 1);
       Bytes b = MakePackage(0, input, &input, kTag);
       // The first stream begins at 48; its two-byte zlib header is left alone and the deflate
       // data behind it is hit, so only expanding finds the damage.
       b[48 + 4] ^= 0xFF;
       b[48 + 5] ^= 0xFF;
       return b;
     },
     0, 1, "FILE: input 1: corrupt zlib data"},
    {"InputSizeWrong",
     [] {
       const Bytes b = WithWord(0, tav::MakeTag("RIFF"));
       // 500 becomes 499, one byte fewer than the stream yields.
       return WithWord(36, WordAt(b, 36) - 1);  // inputSize2
     },
     0, 2, "FILE: input 2: zlib stream expands past its recorded 499 bytes"},
};

class DamagedPackage : public ReaderTest, public ::testing::WithParamInterface<PackageDamage> {};

TEST_P(DamagedPackage, IsAnErrorNamingTheField) {
  const PackageDamage& d = GetParam();
  Package p;
  const Status opened = Package::OpenBytes(d.make(), &p, d.start);
  if (d.input == 0) {
    EXPECT_EQ(opened.code, tav::kErrBadData);
    EXPECT_NE(opened.message.find(d.message), std::string::npos) << opened.message;
    return;
  }
  ASSERT_TRUE(opened.ok()) << opened.message;
  Bytes got;
  const Status s = p.ExpandInput(d.input, &got);
  EXPECT_EQ(s.code, tav::kErrBadData);
  EXPECT_NE(s.message.find(d.message), std::string::npos) << s.message;
  // A failed expansion must not hand back the bytes inflated before the error.
  EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPackage, ::testing::ValuesIn(kPackageDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace container::testing
