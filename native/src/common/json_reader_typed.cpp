// The reader's typed values (a string, a boolean, an unsigned integer, a number, a null) and the
// faults that name the value met when another kind was expected.
#include <limits>
#include <string>

#include "common/json_reader.h"

namespace morvid::json {

// Reads one value of a known kind: each read peeks at the first byte, hands a match to the token
// scans and sends another kind to `fail_invalid_type`. Integers pass through `read_number` first,
// so the number's syntax is judged before its kind and range. Faults about shape are raised
// through `fail_data` at the current position, which is why the value met is consumed first when
// it is a scalar.
bool Reader::fail_duplicate_field(std::string_view name) {
  peek();  // the fault is placed after the whitespace that follows the repeated name
  return fail_data("duplicate field `" + std::string(name) + "`");
}

// A malformed scalar keeps its own syntax fault: `nulx` is reported as a bad literal, not as a
// wrong type.
bool Reader::fail_invalid_type(std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  std::string met;
  switch (*c) {
    case 'n':
      ++pos_;
      if (!scan_ident("ull")) return false;
      met = "null";
      break;
    case 't':
      ++pos_;
      if (!scan_ident("rue")) return false;
      met = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!scan_ident("alse")) return false;
      met = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!scan_string(&s)) return false;
      met = describe_string(s);
      break;
    }
    case '[':
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default:
      if (starts_number(*c)) {
        Number n;
        if (!scan_number(&n)) return false;
        met = describe_number(n);
        break;
      }
      return peek_error(syntax::kExpectedSomeValue);
  }
  return fail_data("invalid type: " + met + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '"') return fail_invalid_type(expected);
  // Cleared only once a string is known to follow. If the scan then fails, `out` holds the part
  // decoded so far.
  out.clear();
  return scan_string(&out);
}

bool Reader::read_string_view(std::string& scratch, std::string_view& value, bool& escaped) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '"') return fail_invalid_type("a string");
  return scan_string_view(scratch, value, escaped);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c == 't') {
    ++pos_;
    // Set before the rest of the literal is checked, so `out` counts only when the call returns
    // true.
    out = true;
    return scan_ident("rue");
  }
  if (*c == 'f') {
    ++pos_;
    out = false;
    return scan_ident("alse");
  }
  return fail_invalid_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (!starts_number(*c)) return fail_invalid_type(expected);
  return scan_number(&out);
}

// -5 is an invalid value, while 5.0, -0 and 18446744073709551616 are held as doubles and so are an
// invalid type.
bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = n.u;
      return true;
    case Number::Kind::Signed:
      return fail_data("invalid value: " + describe_number(n) + ", expected " +
                       std::string(expected));
    case Number::Kind::Float:
      break;
  }
  return fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  // 4294967295 is accepted; 4294967296 and -1 are invalid values, and 1.0 is an invalid type.
  if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  const char* what = n.kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
  return fail_data(what + describe_number(n) + ", expected " + std::string(expected));
}

bool Reader::read_null(bool& was_null) {
  auto c = peek();
  // An n alone sets this, even if the literal then proves malformed, so check the return value
  // first. At the end of the text it is false and the call succeeds, leaving the fault to the next
  // read.
  was_null = c == 'n';
  if (!was_null) return true;
  ++pos_;
  return scan_ident("ull");
}

}  // namespace morvid::json
