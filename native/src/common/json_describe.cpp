/*
 * Puts JSON numbers and strings into the words of fault messages. A double passes through
 * shortest_decimal(), which yields its digits and exponent, and plain_decimal() then places the
 * point without exponent notation. Strings are walked byte by byte for ASCII and sequence by
 * sequence above it, with control characters escaped.
 */
#include "common/json_describe.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/json_utf8.h"

namespace morvid::json {

namespace {

// A double in plain positional notation with at least one fractional digit: 1e2 reads
// "100.0", 1.5e-7 "0.00000015".
std::string plain_decimal(double v) {
  std::string out;
  // signbit also catches negative zero, which reads "-0.0"; a comparison with zero would miss it.
  if (std::signbit(v)) out += '-';
  double m = std::fabs(v);
  if (m == 0.0) return out + "0.0";
  auto [digits, exp10] = shortest_decimal(m);
  if (exp10 >= 0) {
    // Digits before the point: 1234.5 has digits "12345" and exponent 3, so four go in front. 1e2
    // has the single digit "1" and is padded with two zeros.
    auto int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // For 1.5e-7 the exponent -7 gives six zeros before "15".
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

// 1234.5 is printed as "1.2345e+03" and split into "12345" and 3. The value must be finite, since
// the split relies on the exponent part.
ShortestDecimal shortest_decimal(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  ShortestDecimal out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view ex = s.substr(e + 1);  // always signed
  bool neg = ex.front() == '-';
  // from_chars does not accept a plus sign, so the sign is removed first and applied afterwards.
  ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), out.exponent);
  if (neg) out.exponent = -out.exponent;
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + plain_decimal(n.f) + "`";
}

std::string describe_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII without this
    // cast.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xF];
            out += '}';
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto step = next_utf8_sequence(text, i);
    // C1 control characters are shown by their code point, like the C0 ones.
    if (step.valid && step.length == 2 && c == 0xC2 &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      unsigned cp = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += '}';
    } else {
      // Other sequences, malformed ones included, are copied unchanged.
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  out += '"';
  return out;
}

}  // namespace morvid::json
