/*
 * Checks the host's value service through the interface a module calls: strings turned into
 * symbols, tagged values converted to integers and symbols, and values released. The fixture's
 * host supplies both the service and the helpers that make values and read them back. A value's
 * first word holds its kind, and conversion and release go by it.
 */
#include "hostkit/values/values.h"

#include "host_test_support.h"

namespace hostkit {
namespace {

using testing::HostTest;

// The first string a new host sees gets number 1, which leaves 0 free to mean no symbol. Names of
// 0 and of the unissued 99 read back as empty strings.
TEST_F(HostTest, SymbolsAreStableNonzeroAndNamed) {
  tav::HostValues& values = *host_.values();
  tav::TavSymbol width = 0, again = 0, height = 0, folded = 0;
  ASSERT_EQ(values.StringToSymbol("width", &width), tav::kOk);
  ASSERT_EQ(values.StringToSymbol("height", &height), tav::kOk);
  ASSERT_EQ(values.StringToSymbol("width", &again), tav::kOk);
  ASSERT_EQ(values.StringToSymbol("WIDTH", &folded), tav::kOk);
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(again, width);
  EXPECT_EQ(folded, width) << "symbols ignore ASCII case";
  EXPECT_NE(height, width);
  EXPECT_EQ(host_.Symbol("height"), height);
  EXPECT_EQ(host_.SymbolName(width), "width");
  EXPECT_EQ(host_.SymbolName(0), "");
  EXPECT_EQ(host_.SymbolName(99), "");
  EXPECT_EQ(values.StringToSymbol(nullptr, &width), tav::kErrBadParameter);
}

TEST_F(HostTest, ValuesConvertOnlyFromTheirOwnKind) {
  tav::HostValues& values = *host_.values();
  const tav::TavValue integer = host_.MakeInteger(-1951);
  const tav::TavValue symbol = host_.MakeSymbol("jpeg");
  const tav::TavValue empty{{tav::kValueEmptyKind, 0}};
  int32_t number = 0;
  tav::TavSymbol sym = 0;
  EXPECT_EQ(values.ValueToInteger(&integer, &number), tav::kOk);
  EXPECT_EQ(number, -1951);
  EXPECT_EQ(values.ValueToSymbol(&symbol, &sym), tav::kOk);
  EXPECT_EQ(sym, host_.Symbol("jpeg"));
  for (const tav::TavValue& v : {symbol, empty}) EXPECT_EQ(values.ValueToInteger(&v, &number), tav::kErrBadParameter);
  for (const tav::TavValue& v : {integer, empty}) EXPECT_EQ(values.ValueToSymbol(&v, &sym), tav::kErrBadParameter);
}

TEST_F(HostTest, ReleaseEmptiesAValueAndFreesItsString) {
  tav::HostValues& values = *host_.values();
  tav::TavValue text = host_.MakeString("Orvella");
  // This copies the words, not the string, so both values refer to one live string. Releasing text
  // empties text alone; copy keeps its string kind but no longer finds a string, so its own
  // release is refused.
  const tav::TavValue copy = text;
  EXPECT_EQ(host_.StringOf(text), "Orvella");
  EXPECT_EQ(host_.LeakReport(), "live string values 1");
  ASSERT_EQ(values.ReleaseValue(&text), tav::kOk);
  EXPECT_EQ(text.words[0], tav::kValueEmptyKind);
  EXPECT_EQ(host_.StringOf(copy), "");
  tav::TavValue twice = copy;
  EXPECT_EQ(values.ReleaseValue(&twice), tav::kErrBadParameter) << "a copy released twice";
  EXPECT_EQ(values.ReleaseValue(&text), tav::kOk) << "an empty value is fine";
  tav::TavValue integer = host_.MakeInteger(7);
  EXPECT_EQ(values.ReleaseValue(&integer), tav::kOk);
  EXPECT_EQ(integer.words[0], tav::kValueEmptyKind);
  tav::TavValue unknown{{0x7777, 1}};
  EXPECT_EQ(values.ReleaseValue(&unknown), tav::kErrBadParameter);
}

}  // namespace
}  // namespace hostkit
