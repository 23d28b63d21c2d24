/*
 * Trims text in one forward pass that decodes each code point and notes where the first and last
 * non-white-space ones lie. The result is a view into the caller's text, not a copy.
 */
#include "common/white_space.h"

#include <utility>

#include "common/json_utf8.h"

namespace morvid {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// The code point at i and its length; an ill-formed sequence is one non-white-space byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  const json::Utf8Step step = json::next_utf8_sequence(text, i);
  // Advances one byte whatever the step's length, so the next byte is judged afresh. U+FFFD is not
  // white space, so such bytes are kept.
  if (!step.valid) return {U'\uFFFD', 1};
  // Keeps the lead byte's payload bits: for C2 A0 the mask is 0x1f, and 2 shifted by six, OR 0x20,
  // gives U+00A0.
  char32_t c = b0 & (0xff >> (step.length + 1));
  for (std::size_t k = 1; k < step.length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return {c, step.length};
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white-space code point
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = code_point_at(text, i);
    if (!is_unicode_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      // Inner white space stays: " a b " ends with begin 1 and end 4.
      end = i + len;
    }
    i += len;
  }
  if (!seen) return {};
  return text.substr(begin, end - begin);
}

}  // namespace morvid
