/*
 * Appends JSON text to a string the caller owns, so nested values grow in one buffer. The scalar
 * writers each add one complete value; write_json_value walks a parsed tree recursively and hands
 * strings and numbers to them. JsonObjectWriter adds only the braces, names and punctuation: a
 * caller asks for a member, appends exactly one value to the string it gets back, and closes the
 * object at the end. Text already appended stays in the string when a later value fails.
 */
#include "sync_server/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_describe.h"
#include "common/json_utf8.h"

namespace morvid::sync_server {

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the stretch copied unchanged
  std::uint64_t high = 0;
  // The loop starts past the plain run while run stays 0, so the skipped prefix is still copied,
  // either at the first escape or by the final append.
  for (std::size_t i = json::plain_string_run(text, high); i < text.size(); ++i) {
    // Unsigned, because a byte of 0x80 or more would be negative in a signed char and pass for a
    // control character.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void write_json_u64(std::string& out, std::uint64_t value) {
  // The longest result, 18446744073709551615, has 20 characters, so the conversion always fits and
  // its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_json_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits, laid out as: integral values below 1e16 with ".0", other values
// from 1e-5 up to 1e16 positionally, everything else in exponent form without a plus sign.
void write_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // A test for value < 0 would be false for negative zero and lose its sign.
  if (std::signbit(value)) out += '-';
  double m = std::fabs(value);
  if (m == 0.0) {
    out += "0.0";
    return;
  }
  auto [digits, exp10] = json::shortest_decimal(m);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= m < 10^kk
  const int k = kk - length;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    // Digits "1" with exp10 2 give kk 3 and k 2: "1", two zeros and ".0" make 100.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Digits "15" with kk 1 split after the first digit: 1.5.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.00001 kk is -4, so four zeros precede the 1; 0.000001 has kk -5 and becomes 1e-6
    // below.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_json_i64(out, kk - 1);
  }
}

Status write_json_value(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case T::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return {};
    case T::number_unsigned:
      write_json_u64(out, value.get<std::uint64_t>());
      return {};
    case T::number_integer:
      write_json_i64(out, value.get<std::int64_t>());
      return {};
    case T::number_float:
      write_json_double(out, value.get<double>());
      return {};
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        // The first failure ends the whole walk and leaves the unfinished array in out.
        if (auto st = write_json_value(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, name);
        out += ':';
        if (auto st = write_json_value(out, item); !st) return st;
      }
      out += '}';
      return {};
    }
    case T::binary:
      break;
  }
  return make_error("binary data has no JSON form");
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

// The value must be appended before the next call, since the comma depends only on first_. A
// nested writer on the returned string has to be closed before this one goes on.
std::string& JsonObjectWriter::member(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  write_json_string(out_, name);
  out_ += ':';
  return out_;
}

// No destructor does this, so an object left unclosed lacks its brace.
void JsonObjectWriter::close() { out_ += '}'; }

void write_u64_member(JsonObjectWriter& object, std::string_view name, std::uint64_t value) {
  write_json_u64(object.member(name), value);
}

void write_string_member(JsonObjectWriter& object, std::string_view name, std::string_view value) {
  write_json_string(object.member(name), value);
}

void write_bool_member(JsonObjectWriter& object, std::string_view name, bool value) {
  object.member(name) += value ? "true" : "false";
}

void write_cutoff_member(JsonObjectWriter& object, std::optional<std::uint64_t> cutoff) {
  std::string& out = object.member("cutoff");
  if (cutoff) {
    write_json_u64(out, *cutoff);
  } else {
    out += "null";
  }
}

}  // namespace morvid::sync_server
