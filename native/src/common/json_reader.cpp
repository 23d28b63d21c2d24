#include "common/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/json_utf8.h"

namespace morvid::json {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal magnitude of a number text whose conversion fell out of the double range: positive
// means it overflowed, otherwise it underflowed to zero.
long long decimal_magnitude(std::string_view lexeme) {
  std::size_t i = 0;
  if (i < lexeme.size() && lexeme[i] == '-') ++i;
  long long magnitude = 0;
  bool found = false;
  long long int_digits = 0;
  for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
    if (!found && lexeme[i] != '0') found = true;
    if (found) ++int_digits;
  }
  magnitude = int_digits;
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
      if (!found) {
        if (lexeme[i] == '0') {
          ++zeros;
        } else {
          found = true;
          magnitude = -zeros;
        }
      }
    }
  }
  long long exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) neg = lexeme[i++] == '-';
    constexpr long long kCap = 1'000'000'000'000LL;
    for (; i < lexeme.size() && is_digit(lexeme[i]); ++i) {
      if (exponent < kCap) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (neg) exponent = -exponent;
  }
  return magnitude + exponent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Faults

std::string Fault::detail() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Reader::Reader(std::string_view text, std::size_t nesting_budget)
    : text_(text), budget_(nesting_budget) {}

std::string Reader::format_path() const {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < depth_; ++i) {
    const Segment& seg = path_[i];
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!first) out += '.';
      out += *seg.key;
    }
    first = false;
  }
  return out;
}

bool Reader::fault_at(FaultKind kind, std::string_view message, std::size_t index) {
  fault_.kind = kind;
  fault_.message = std::string(message);
  fault_.path = format_path();
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  fault_.line = line;
  fault_.column = index - start_of_line;
  return false;
}

bool Reader::peek_error(std::string_view message) {
  return fault_at(FaultKind::Syntax, message, std::min(text_.size(), pos_ + 1));
}

bool Reader::fail_data(std::string message) {
  return fault_at(FaultKind::Data, message, pos_);
}

bool Reader::fail_duplicate_field(std::string_view name) {
  peek();  // the fault is placed after the whitespace that follows the repeated name
  return fail_data("duplicate field `" + std::string(name) + "`");
}

bool Reader::fail_missing_field(std::string_view name) {
  return fail_data("missing field `" + std::string(name) + "`");
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expected) {
  return fail_data("invalid length " + std::to_string(length) + ", expected " +
                   std::string(expected));
}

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
      if (*c == '-' || is_digit(*c)) {
        Number n;
        if (!scan_number(&n)) return false;
        met = describe_number(n);
        break;
      }
      return peek_error(syntax::kExpectedSomeValue);
  }
  return fail_data("invalid type: " + met + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::optional<char> Reader::peek_past_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

// An opening that would bring the budget to 0 is refused.
bool Reader::enter_nesting() {
  if (budget_ <= 1) return peek_error(syntax::kRecursionLimitExceeded);
  --budget_;
  return true;
}

bool Reader::scan_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return error(syntax::kEofWhileParsingValue);
    if (text_[pos_++] != expected) return error(syntax::kExpectedSomeIdent);
  }
  return true;
}

// At the opening quote. Raw bytes must be UTF-8; that is judged once the string has closed.
bool Reader::scan_string(std::string* out) {
  ++pos_;
  bool utf8_ok = true;
  for (;;) {
    std::size_t start = pos_;
    // The run up to the byte that ends it; bytes of 0x80 and above are noted, so that a run of
    // plain ASCII needs no UTF-8 check.
    std::uint64_t high = 0;
    pos_ += plain_string_run(text_.substr(pos_), high);
    std::string_view raw = text_.substr(start, pos_ - start);
    if (utf8_ok && high != 0 && !is_valid_utf8(raw)) utf8_ok = false;
    if (out) out->append(raw);
    if (pos_ == text_.size()) return error(syntax::kEofWhileParsingString);
    char c = text_[pos_++];
    if (c == '"') {
      if (!utf8_ok) return error(syntax::kInvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      string_escaped_ = true;
      if (!scan_escape(out)) return false;
      continue;
    }
    return error(syntax::kControlCharacter);
  }
}

// Scanned once without a copy; a string that held an escape (rare in documents) is scanned
// again from its quote, decoding. Both scans take the same steps, so a fault is the same.
bool Reader::scan_string_view(std::string& scratch, std::string_view& value, bool& escaped) {
  const std::size_t quote = pos_;
  string_escaped_ = false;
  if (!scan_string(nullptr)) return false;
  escaped = string_escaped_;
  if (!escaped) {
    value = text_.substr(quote + 1, pos_ - quote - 2);
    return true;
  }
  pos_ = quote;
  scratch.clear();
  if (!scan_string(&scratch)) return false;
  value = scratch;
  return true;
}

bool Reader::scan_hex4(std::uint16_t& value) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error(syntax::kEofWhileParsingString);
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return error(syntax::kInvalidEscape);
  value = static_cast<std::uint16_t>(v);
  return true;
}

// After the backslash.
bool Reader::scan_escape(std::string* out) {
  if (pos_ == text_.size()) return error(syntax::kEofWhileParsingString);
  char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint16_t n1 = 0;
      if (!scan_hex4(n1)) return false;
      std::uint32_t cp = n1;
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(syntax::kLoneLeadingSurrogate);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (pos_ == text_.size()) return error(syntax::kEofWhileParsingString);
          if (text_[pos_++] != want) return error(syntax::kUnexpectedEndOfHexEscape);
        }
        std::uint16_t n2 = 0;
        if (!scan_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(syntax::kLoneLeadingSurrogate);
        cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000;
      }
      if (out) append_utf8(*out, cp);
      return true;
    }
    default:
      return error(syntax::kInvalidEscape);
  }
  if (out) *out += plain;
  return true;
}

// At '-' or a digit. With out == nullptr only the grammar is checked.
bool Reader::scan_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return error(syntax::kEofWhileParsingValue);
  char c = text_[pos_];
  if (c == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_error(syntax::kInvalidNumber);
  } else if (is_digit(c)) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    ++pos_;
    return error(syntax::kInvalidNumber);
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == text_.size()) return peek_error(syntax::kEofWhileParsingValue);
    if (!is_digit(text_[pos_])) return peek_error(syntax::kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return error(syntax::kEofWhileParsingValue);
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return error(syntax::kInvalidNumber);
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (!out) return true;

  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow && !negative) {
      *out = Number{Number::Kind::Unsigned, magnitude, 0, 0.0};
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
      std::int64_t v = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
      *out = Number{Number::Kind::Signed, 0, v, 0.0};
      return true;
    }
    // -0, and integers beyond the 64-bit ranges, are held as doubles.
  }
  std::string_view lexeme = text_.substr(start, pos_ - start);
  double v = 0.0;
  auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(lexeme) > 0) return error(syntax::kNumberOutOfRange);
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || std::isinf(v)) {
    return error(syntax::kNumberOutOfRange);
  }
  *out = Number{Number::Kind::Float, 0, 0, v};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Aggregates

bool Reader::open(char bracket, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != bracket) return fail_invalid_type(expected);
  if (!enter_nesting()) return false;
  ++pos_;
  return true;
}

bool Reader::open_object(std::string_view expected) { return open('{', expected); }
bool Reader::open_array(std::string_view expected) { return open('[', expected); }

bool Reader::open_record(std::string_view expected, bool allow_array, Shape& shape) {
  shape = allow_array && peek() == '[' ? Shape::Array : Shape::Object;
  return open(shape == Shape::Array ? '[' : '{', expected);
}

Reader::Step Reader::next_member(bool first, std::string& key) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject), Step::Fault;
  if (*c == '}') {
    ++pos_;
    leave_nesting();
    return Step::End;
  }
  if (!first) {
    if (*c != ',') return peek_error(syntax::kExpectedObjectCommaOrEnd), Step::Fault;
    ++pos_;
    c = peek();
    if (!c) return peek_error(syntax::kEofWhileParsingValue), Step::Fault;
    if (*c == '}') return peek_error(syntax::kTrailingComma), Step::Fault;
  }
  if (*c != '"') return peek_error(syntax::kKeyMustBeAString), Step::Fault;
  key.clear();
  string_escaped_ = false;
  if (!scan_string(&key)) return Step::Fault;
  return Step::Item;
}

bool Reader::begin_member_value(const std::string& key) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != ':') return peek_error(syntax::kExpectedColon);
  ++pos_;
  Segment& seg = push_segment();
  seg.is_index = false;
  seg.key = &key;
  return true;
}

Reader::Step Reader::next_element(std::size_t index) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingList), Step::Fault;
  if (*c == ']') {
    ++pos_;
    leave_nesting();
    return Step::End;
  }
  if (index == 0) return Step::Item;
  if (*c != ',') return peek_error(syntax::kExpectedListCommaOrEnd), Step::Fault;
  ++pos_;
  c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue), Step::Fault;
  if (*c == ']') return peek_error(syntax::kTrailingComma), Step::Fault;
  return Step::Item;
}

void Reader::begin_element(std::size_t index) {
  Segment& seg = push_segment();
  seg.is_index = true;
  seg.index = index;
}

bool Reader::close_fixed_array() {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingList);
  if (*c == ']') {
    ++pos_;
    leave_nesting();
    return true;
  }
  if (*c != ',') return peek_error(syntax::kExpectedListCommaOrEnd);
  ++pos_;
  c = peek();
  if (c == ']') return peek_error(syntax::kTrailingComma);
  return peek_error(syntax::kTrailingCharacters);
}

// ---------------------------------------------------------------------------------------------
// Values

bool Reader::read_value(nlohmann::json& out) { return read_any(out); }
bool Reader::read_value(nlohmann::ordered_json& out) { return read_any(out); }

template <class Json>
bool Reader::read_any(Json& out) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  switch (*c) {
    case 'n':
      ++pos_;
      if (!scan_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++pos_;
      if (!scan_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++pos_;
      if (!scan_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      std::string s;
      if (!scan_string(&s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter_nesting()) return false;
      ++pos_;
      out = Json::array();
      for (std::size_t i = 0;; ++i) {
        Step step = next_element(i);
        if (step == Step::Fault) return false;
        if (step == Step::End) return true;
        begin_element(i);
        Json item;
        if (!read_any(item)) return false;
        end_element();
        out.push_back(std::move(item));
      }
    }
    case '{': {
      if (!enter_nesting()) return false;
      ++pos_;
      out = Json::object();
      std::string key;
      for (bool first = true;; first = false) {
        Step step = next_member(first, key);
        if (step == Step::Fault) return false;
        if (step == Step::End) return true;
        if (!begin_member_value(key)) return false;
        Json item;
        if (!read_any(item)) return false;
        end_member_value();
        out[key] = std::move(item);
      }
    }
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    Number n;
    if (!scan_number(&n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned: out = n.u; break;
      case Number::Kind::Signed: out = n.i; break;
      case Number::Kind::Float: out = n.f; break;
    }
    return true;
  }
  return peek_error(syntax::kExpectedSomeValue);
}

bool Reader::skip_string_member_name() {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != '"') return peek_error(syntax::kKeyMustBeAString);
  if (!scan_string(nullptr)) return false;
  c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingObject);
  if (*c != ':') return peek_error(syntax::kExpectedColon);
  ++pos_;
  return true;
}

// Iterative, so that depth costs one byte of memory per level instead of a call frame.
bool Reader::skip_value() {
  auto closing = [](char bracket) { return bracket == '[' ? ']' : '}'; };
  std::vector<char> open;  // the enclosing brackets, innermost last
  for (;;) {
    // One scalar, or the opening of an aggregate.
    auto c = peek();
    if (!c) return peek_error(syntax::kEofWhileParsingValue);
    bool opened = false;
    switch (*c) {
      case 'n': ++pos_; if (!scan_ident("ull")) return false; break;
      case 't': ++pos_; if (!scan_ident("rue")) return false; break;
      case 'f': ++pos_; if (!scan_ident("alse")) return false; break;
      case '"': if (!scan_string(nullptr)) return false; break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(*c);
        opened = true;
        break;
      default:
        if (*c != '-' && !is_digit(*c)) return peek_error(syntax::kExpectedSomeValue);
        if (!scan_number(nullptr)) return false;
    }
    // Close what ends here, or step to the next item.
    for (bool first = opened;; first = false) {
      if (open.empty()) return true;
      const char bracket = open.back();
      auto next = peek();
      if (!next) {
        return peek_error(bracket == '[' ? syntax::kEofWhileParsingList
                                         : syntax::kEofWhileParsingObject);
      }
      if (*next == closing(bracket)) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (!first) {
        if (*next != ',') {
          return peek_error(bracket == '[' ? syntax::kExpectedListCommaOrEnd
                                           : syntax::kExpectedObjectCommaOrEnd);
        }
        ++pos_;
        next = peek();
        if (!next) return peek_error(syntax::kEofWhileParsingValue);
        if (*next == closing(bracket)) return peek_error(syntax::kTrailingComma);
      }
      if (bracket == '{' && !skip_string_member_name()) return false;
      break;
    }
  }
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '"') return fail_invalid_type(expected);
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

bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '-' && !is_digit(*c)) return fail_invalid_type(expected);
  Number n;
  if (!scan_number(&n)) return false;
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
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '-' && !is_digit(*c)) return fail_invalid_type(expected);
  Number n;
  if (!scan_number(&n)) return false;
  if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  const char* what = n.kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
  return fail_data(what + describe_number(n) + ", expected " + std::string(expected));
}

bool Reader::read_number(Number& out) {
  auto c = peek();
  if (!c) return peek_error(syntax::kEofWhileParsingValue);
  if (*c != '-' && !is_digit(*c)) return fail_invalid_type("a number");
  return scan_number(&out);
}

bool Reader::read_null(bool& was_null) {
  auto c = peek();
  was_null = c == 'n';
  if (!was_null) return true;
  ++pos_;
  return scan_ident("ull");
}

}  // namespace morvid::json
