// JSON values put into words: a number as written, its shortest decimal digits, and the words a
// fault uses for a value met where another was expected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvid::json {

// One number as written: an integer without fraction or exponent within the 64-bit ranges keeps
// its integer form; everything else is a binary64 double.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// The description of a value met where another was expected, as used in "invalid type: ..." and
// "invalid value: ..." faults: null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence, map.
std::string describe_number(const Number& n);

// Shortest decimal digits that read back as the same double: value = 0.d1d2... x 10^(exponent+1),
// that is d1.d2... x 10^exponent. For finite values other than zero; the sign is ignored.
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};
ShortestDecimal shortest_decimal(double value);
std::string describe_string(std::string_view text);

}  // namespace morvid::json
