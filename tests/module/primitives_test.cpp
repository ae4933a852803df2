// The container's primitive writers.
#include "module/writer/primitives.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorb {
namespace {

// Seven bits go in each byte, and all but the last have the high bit set: 300 is 2 * 128 + 44, so
// 0x82 0x2C.
TEST(PrimitivesTest, VarIntsPutTheMostSignificantGroupFirst) {
  const struct {
    uint32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2C}},
      {0x501, {0x8A, 0x01}},
      {16384, {0x81, 0x80, 0x00}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268435456, {0x81, 0x80, 0x80, 0x80, 0x00}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    uint32_t length = 0;
    // The 10 stands for bytes counted earlier; length receives that count plus the bytes written,
    // and its old value is not used.
    uint8_t* end = PutVarInt(out, c.value, 10, &length);
    EXPECT_EQ(std::vector<uint8_t>(out, end), c.bytes) << c.value;
    EXPECT_EQ(length, 10 + c.bytes.size()) << c.value;
    EXPECT_EQ(VarIntSize(c.value), c.bytes.size()) << c.value;
  }
}

TEST(PrimitivesTest, OrderedValuesFollowTheFlag) {
  uint8_t out[6];
  // The inner call returns the position after its four bytes, where the outer one continues. A
  // nonzero flag puts the high byte first.
  PutOrdered16(PutOrdered32(out, 0x52494658, 1), 0x0102, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{'R', 'I', 'F', 'X', 1, 2}));
  PutOrdered16(PutOrdered32(out, 0x52494658, 0), 0x0102, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{'X', 'F', 'I', 'R', 2, 1}));
}

}  // namespace
}  // namespace zorb
