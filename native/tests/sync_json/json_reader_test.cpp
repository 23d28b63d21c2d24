// The strict reader on its own: syntax fault texts with their positions and paths, number forms,
// string decoding, the nesting budget, and skipping without storing.
#include "common/json_reader.h"
#include "common/json_utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace morvid::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string detail;      // expected Fault::detail()
  // Set to false where the two ways of reading may differ: rows whose detail starts with a path,
  // such as "[0]: trailing comma", and rows whose number overflows a double.
  bool skip_same = true;   // skip_value reports the same fault
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonReader, SyntaxFaultsCarryTextPathLineAndColumn) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[[1,]]", "[0]: trailing comma at line 1 column 5", false},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "a: expected value at line 1 column 6", false},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":{\"b\":[1,x]}}", "a.b[1]: expected value at line 1 column 14", false},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Past the first eight bytes of a string, where runs are scanned a word at a time.
      {"\"abcdefghijklmnop\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"\"abcdefghijklmnopqrstuvwx\x1f\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
      {"\"abcdefghij\xff klmnop\"", "invalid unicode code point at line 1 column 20"},
      {"\"abcdefgh\xc3\xa9ij\\q klmnopqrst\"", "invalid escape at line 1 column 15"},
      {"\"abcdefghijklmnopqrstuvwx", "EOF while parsing a string at line 1 column 25"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5", false},
      {"-1e400", "number out of range at line 1 column 6", false},
      {"[" + repeat("9", 400) + "]", "[0]: number out of range at line 1 column 401", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    {
      // Reading and skipping each get a fresh reader, because a reader moves through its text and
      // keeps its fault.
      Reader r(c.input);
      nlohmann::json v;
      // A fatal check, since the fault below has meaning just when the read has failed; it ends
      // the whole test, not this row alone.
      ASSERT_FALSE(r.read_value(v));
      EXPECT_EQ(r.fault().kind, FaultKind::Syntax);
      EXPECT_EQ(r.fault().detail(), c.detail);
    }
    Reader s(c.input);
    bool skipped = s.skip_value();
    // Rows that must agree need a fault from skipping too. The others may also skip without a
    // fault, as 1e400 can, and then nothing more is checked.
    if (c.skip_same) {
      ASSERT_FALSE(skipped);
      EXPECT_EQ(s.fault().detail(), c.detail);
    } else if (!skipped) {
      // Skipping keeps no path and checks no number range; only the message must agree.
      EXPECT_NE(c.detail.find(s.fault().message), std::string::npos);
    }
  }
}

// An integer that fits 64 bits stays an integer and one step further becomes a double:
// 18446744073709551615 is kept exactly, while 18446744073709551616 is held as a floating point
// value. A number too small for a double, 1e-400, reads as 0.0, unlike 1e400, which is a fault.
TEST(JsonReader, ValuesKeepTheirKindsAndObjectsSortAndKeepTheLastRepeat) {
  struct Case {
    std::string input;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"18446744073709551615", nlohmann::json(18446744073709551615ULL)},
      {"18446744073709551616", nlohmann::json(18446744073709551616.0)},
      {"-9223372036854775808", nlohmann::json(INT64_MIN)},
      {"-9223372036854775809", nlohmann::json(-9223372036854775809.0)},
      {"1.50", nlohmann::json(1.5)},
      {"1e2", nlohmann::json(100.0)},
      {"1e-400", nlohmann::json(0.0)},
      {" \t\r\n[ 1 , \"a\" ,null,true,false ] ", nlohmann::json::parse(R"([1,"a",null,true,false])")},
      {R"({"b":1,"a":{"z":1,"y":2},"b":3})", nlohmann::json::parse(R"({"a":{"y":2,"z":1},"b":3})")},
      {"\"abcdefgh\xc3\xa9ijklmnop\\nqrstuvwxyz0123\"", nlohmann::json("abcdefgh\xc3\xa9ijklmnop\nqrstuvwxyz0123")},
      {"\"abcdefghijklmnopqrstuvwxyz\\\"\"", nlohmann::json("abcdefghijklmnopqrstuvwxyz\"")},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000")",
       nlohmann::json(std::string("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80") + '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader r(c.input);
    nlohmann::json v;
    ASSERT_TRUE(r.read_value(v)) << r.fault().detail();
    EXPECT_EQ(v, c.expected);
    // nlohmann compares numbers by value across kinds, so an integer 100 would equal the expected
    // 100.0 for "1e2". Without the type check a reader that picked the wrong kind would pass.
    EXPECT_EQ(v.type(), c.expected.type());
  }
  // -0 is held as the double -0.0, not as the integer 0.
  Reader r("-0");
  nlohmann::json v;
  ASSERT_TRUE(r.read_value(v));
  ASSERT_TRUE(v.is_number_float());
  // The sign bit is looked at directly because -0.0 == 0.0 holds, so a plain comparison could not
  // tell a lost sign.
  EXPECT_TRUE(std::signbit(v.get<double>()));
}

TEST(JsonReader, NestingBudgetAllowsOneLevelLessThanTheBudget) {
  {
    // The deepest text that still reads: 127 open arrays. One more level, in the next block, uses
    // up the budget.
    std::string at_limit = repeat("[", 127) + repeat("]", 127);
    Reader r(at_limit);
    nlohmann::json v;
    EXPECT_TRUE(r.read_value(v)) << r.fault().detail();
  }
  {
    std::string over = repeat("[", 128) + repeat("]", 128);
    Reader r(over);
    nlohmann::json v;
    ASSERT_FALSE(r.read_value(v));
    EXPECT_EQ(r.fault().message, "recursion limit exceeded");
    // The fault stands at the 128th opening bracket, the first one that goes too deep, and not at
    // the end of the text.
    EXPECT_EQ(r.fault().column, 128u);
    // That bracket is element 0 of the innermost of 127 enclosing arrays, so the path has 127
    // steps: one "[0]" and then 126 more.
    EXPECT_EQ(r.fault().path, "[0]" + repeat("[0]", 126));
  }
  {
    // Objects count like arrays.
    std::string over = repeat("{\"a\":", 128) + "1" + repeat("}", 128);
    Reader r(over);
    nlohmann::json v;
    ASSERT_FALSE(r.read_value(v));
    EXPECT_EQ(r.fault().message, "recursion limit exceeded");
  }
  {
    // Skipping takes no budget, whatever the depth.
    std::string deep = repeat("[{\"k\":", 5000) + "0" + repeat("}]", 5000);
    Reader r(deep);
    // Each repeat opens an array and an object, so this text is 10000 levels deep, far past what
    // read_value accepts.
    EXPECT_TRUE(r.skip_value()) << r.fault().detail();
    // The offset at the end shows that the skip matched the closing brackets as well and did not
    // stop early.
    EXPECT_EQ(r.offset(), deep.size());
  }
}

// A scalar is read before it is refused, so the column is at its end: "true" gives 4. An array or
// object is refused before it is entered, so the column is the count of bytes before its bracket:
// "[1]" gives 0 and " {}" gives 1. A negative integer is an invalid value, whereas -0 and 1.0 are
// an invalid type because they are held as doubles. Doubles are spelled out without an exponent in
// the text.
TEST(JsonReader, TypedReadsDescribeWhatTheyMet) {
  struct Case {
    std::string input;
    std::string detail;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"-5", "invalid value: integer `-5`, expected u64 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e300",
       "invalid type: floating point `1" + repeat("0", 300) + ".0`, expected u64 at line 1 column 5"},
      {"1.5e-7", "invalid type: floating point `0.00000015`, expected u64 at line 1 column 6"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"\"a\\\"b\\n\\u0001\\u007f\"",
       "invalid type: string \"a\\\"b\\n\\u{1}\\u{7f}\", expected u64 at line 1 column 20"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {" {}", "invalid type: map, expected u64 at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reader r(c.input);
    std::uint64_t v = 0;
    ASSERT_FALSE(r.read_u64(v));
    EXPECT_EQ(r.fault().detail(), c.detail);
  }
}

// The run a string holds as it is, against a byte-by-byte reading: every length around the widths
// scanned at once, the run ended at every place by each kind of byte that ends it (or not at all),
// with a byte above ASCII before, at and after the end.
TEST(JsonReader, PlainStringRunsEndAtTheFirstByteThatEndsThem) {
  // The plain answer to compare with. It stops before the ending byte, so a byte above ASCII at or
  // after the end does not set high.
  const auto reference = [](std::string_view text, bool& high) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high = high || c >= 0x80;
    }
    return i;
  };
  // Lengths up to 40 cover five whole eight-byte words and all the partial ones between them.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const char stop : {'"', '\\', '\0', '\x1f', 'x'}) {  // 'x': the run goes to the end
      // When at equals length no stop byte is placed, so the run must reach the end for each kind
      // of stop.
      for (std::size_t at = 0; at <= length; ++at) {
        // The high byte is tried at the start, halfway to the stop, on the stop, just after it,
        // and nowhere (length + 1). With length 10, a quote at 4 and the high byte at 5, the run
        // is 4 and high must stay clear; with "x" in place of the quote the run is 10 and high
        // must be set.
        for (std::size_t high_at : {std::size_t{0}, at / 2, at, at + 1, length + 1}) {
          std::string text(length, 'a');
          if (at < length) text[at] = stop;
          // The stop byte wins when both fall on the same place, otherwise the case would lose its
          // end.
          if (high_at < length && high_at != at) text[high_at] = '\xe9';
          bool want_high = false;
          const std::size_t want = reference(text, want_high);
          std::uint64_t high = 0;
          EXPECT_EQ(plain_string_run(text, high), want) << length << " " << int(stop) << " " << at << " " << high_at;
          // Just zero or nonzero counts here; which bits of high are set is left open.
          EXPECT_EQ(high != 0, want_high) << length << " " << int(stop) << " " << at << " " << high_at;
        }
      }
    }
  }
}

TEST(JsonReader, Utf8StepsFollowTheMaximalSubpartRule) {
  // One sequence of each length from one to four bytes.
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  // E2 82 is a proper start of a three-byte sequence and "x" breaks it off, so the two bytes count
  // as one bad unit and the next step would begin at "x".
  auto step = next_utf8_sequence("\xe2\x82x", 0);
  EXPECT_FALSE(step.valid);
  EXPECT_EQ(step.length, 2u);
  // After F0 the second byte must be at least 90, so 80 cannot belong to it and the bad unit is F0
  // alone, of length 1.
  step = next_utf8_sequence("\xf0\x80\x80", 0);
  EXPECT_FALSE(step.valid);
  EXPECT_EQ(step.length, 1u);
}

}  // namespace
}  // namespace morvid::json
