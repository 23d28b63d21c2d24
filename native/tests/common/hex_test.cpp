/*
 * Tests hex encoding and decoding: the output is lower case, the input may be either case, and odd
 * lengths or other characters are refused. One test tries each byte value in both places of a
 * pair; another decodes into a buffer of fixed size.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/hex.h"

using namespace morvid;

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fabff");
  EXPECT_EQ(hex_decode("000FabFF"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RefusesOddLengthsAndNonHexPairs) {
  // " 1" and "+1" are forms that general number parsers tend to accept.
  for (const char* bad : {"0", "abc", "zz", "0g", " 1", "+1"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

// Every byte in either place of a pair: taken exactly when it is a digit or a letter a-f/A-F.
TEST(Hex, EveryByteInEitherPlace) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = digits.find(c);
    const bool hex = at != std::string::npos;
    // Upper-case letters start at position 16, so 6 is taken off: 'A' gives 10 and 'F', at 21,
    // gives 15.
    const int value = !hex ? -1 : at < 16 ? static_cast<int>(at) : static_cast<int>(at) - 6;
    const auto high = hex_decode(std::string{c, '7'});
    const auto low = hex_decode(std::string{'7', c});
    ASSERT_EQ(high.has_value(), hex) << b;
    ASSERT_EQ(low.has_value(), hex) << b;
    if (hex) {
      EXPECT_EQ((*high)[0], value * 16 + 7) << b;
      EXPECT_EQ((*low)[0], 7 * 16 + value) << b;
    }
  }
}

TEST(Hex, DecodesIntoAPlaceOfExactlyItsSize) {
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex_decode_into("0aF1", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x0a, 0xf1}));
  // Two bytes need exactly four digits; three and six are both refused.
  EXPECT_FALSE(hex_decode_into("0aF", out));
  EXPECT_FALSE(hex_decode_into("0aF1aa", out));
  EXPECT_FALSE(hex_decode_into("0aFx", out));
}
