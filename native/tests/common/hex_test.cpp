#include <gtest/gtest.h>

#include "common/hex.h"

using namespace morvid;

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fabff");
  EXPECT_EQ(hex_decode("000FabFF"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RefusesOddLengthsAndNonHexPairs) {
  for (const char* bad : {"0", "abc", "zz", "0g", " 1", "+1"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}
