// The reader's tokens: whitespace, the literals, strings with their escapes and UTF-8 check,
// numbers, and the nesting budget. Each scan starts at its first byte and stops just past the token
// or at its fault.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/json_reader.h"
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

}  // namespace morvid::json
