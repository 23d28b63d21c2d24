// Strict JSON reader for untrusted bodies: one forward pass over a buffer, stopping at the first
// fault with an exact text, the member path, and the line and column where reading stopped.
// Values land in nlohmann::json (objects sorted by byte order, a repeated name keeps its last
// value). Every opened array or object takes one unit of a nesting budget; values that a caller
// skips are checked for syntax at any depth without taking budget or being stored.
//
// Fault positions: a fault raised on the byte being looked at counts that byte (column after it);
// a fault raised after consuming a token points just past the token. Columns count bytes.
//
// The reader's code in four files, each calling only those before it: json_reader_faults.cpp (the
// fault and its position), json_reader_tokens.cpp (whitespace, literals, strings, numbers),
// json_reader_typed.cpp (typed values) and json_reader.cpp (aggregates, any value, skipping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_describe.h"

namespace morvid::json {

// Syntax fault texts, shared by every reader built on this one.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// Syntax: the text is not well-formed JSON. Data: well-formed, but not the shape the caller wants.
enum class FaultKind { Syntax, Data };

struct Fault {
  FaultKind kind = FaultKind::Syntax;
  std::string path;  // empty at the top level, else e.g. "[2].newDocumentState.updatedAt"
  std::string message;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes within the line
  // "<path>: " (left out at the top level), the message, " at line L column C".
  std::string detail() const;
};

class Reader {
 public:
  static constexpr std::size_t kDefaultNestingBudget = 128;

  // One outcome of stepping through an array or object.
  enum class Step { Fault, Item, End };
  enum class Shape { Object, Array };

  explicit Reader(std::string_view text, std::size_t nesting_budget = kDefaultNestingBudget);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The fault of the last call that returned false or Step::Fault.
  const Fault& fault() const { return fault_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Skips whitespace and returns the next byte without consuming it (none at the end). Inline for
  // its common case, a token that follows at once: it is asked before every token.
  std::optional<char> peek() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return text_[pos_];
    return peek_past_whitespace();
  }

  // Any JSON value, with budget; objects sorted, a repeated name keeps its last value.
  bool read_value(nlohmann::json& out);
  // The same with the members of every object in the order they were written (a repeated name
  // keeps its first place and its last value).
  bool read_value(nlohmann::ordered_json& out);
  // Any JSON value, checked for syntax at any depth, not stored, no budget taken.
  bool skip_value();

  // Typed values: a value of another kind is the data fault "invalid type: <met>, expected <exp>".
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The same string, checked as strictly, without a copy where it can be had: `value` views the
  // text itself when the string holds no escape, else `scratch`, where it is decoded; `escaped`
  // tells which. Valid while the text and `scratch` are.
  bool read_string_view(std::string& scratch, std::string_view& value, bool& escaped);
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Integers written without fraction or exponent; negatives and values above the type's range
  // are "invalid value", fractions, exponents and integers beyond 64 bits "invalid type".
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
  // Consumes a literal null when one comes next (was_null true); otherwise consumes nothing.
  bool read_null(bool& was_null);
  // Any number, as read_value reads it (with the same faults); another kind of value is
  // "invalid type" with the expectation.
  bool read_number(Number& out, std::string_view expected = "a number");

  // Aggregates. open_* consumes the opening bracket and takes one unit of budget; a value of
  // another kind is "invalid type" with the expectation.
  bool open_object(std::string_view expected);
  bool open_array(std::string_view expected);
  // An object, or (when allowed) an array standing for a record given by position.
  bool open_record(std::string_view expected, bool allow_array, Shape& shape);

  // The next member name of an open object (the name read, the colon not yet). At Step::End the
  // closing brace is consumed and the budget unit returned.
  Step next_member(bool first, std::string& key);
  // Whether the member name next_member read last was written with an escape (without one it
  // stands in the text as it was decoded).
  bool member_name_escaped() const { return string_escaped_; }
  // Reads the colon and enters the member's path segment; leave with end_member_value. The
  // segment refers to key, which must stay as it is until then (a fault's path is read from it).
  bool begin_member_value(const std::string& key);
  void end_member_value() { --depth_; }
  // The next element of an open array. At Step::End the closing bracket is consumed.
  Step next_element(std::size_t index);
  void begin_element(std::size_t index);
  void end_element() { --depth_; }
  // After the last item of an array of fixed length: the closing bracket, else the fault of
  // whatever follows (an extra item is "trailing characters").
  bool close_fixed_array();

  // Data faults raised by callers, at the current position and path. Always return false.
  bool fail_data(std::string message);
  bool fail_duplicate_field(std::string_view name);
  bool fail_missing_field(std::string_view name);
  bool fail_invalid_length(std::size_t length, std::string_view expected);
  // Consumes the value that comes next (scalars whole, aggregates not at all) and raises
  // "invalid type: <its description>, expected <expected>".
  bool fail_invalid_type(std::string_view expected);

 private:
  struct Segment {
    bool is_index = false;
    std::size_t index = 0;
    const std::string* key = nullptr;
  };

  // The first byte of a number.
  static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

  template <class Json>
  bool read_any(Json& out);

  bool fault_at(FaultKind kind, std::string_view message, std::size_t index);
  bool error(std::string_view message) { return fault_at(FaultKind::Syntax, message, pos_); }
  bool peek_error(std::string_view message);

  bool open(char bracket, std::string_view expected);
  bool enter_nesting();
  void leave_nesting() { ++budget_; }

  std::optional<char> peek_past_whitespace();
  bool scan_ident(std::string_view rest);
  bool scan_string(std::string* out);
  bool scan_string_view(std::string& scratch, std::string_view& value, bool& escaped);
  bool scan_escape(std::string* out);
  bool scan_hex4(std::uint16_t& value);
  bool scan_number(Number* out);
  bool skip_string_member_name();

  std::string format_path() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  // The path is path_[0, depth_); segments past it keep their storage for the next member.
  Segment& push_segment() {
    if (depth_ == path_.size()) path_.emplace_back();
    return path_[depth_++];
  }
  std::vector<Segment> path_;
  std::size_t depth_ = 0;
  bool string_escaped_ = false;  // the last string scanned held an escape
  Fault fault_;
};

}  // namespace morvid::json
