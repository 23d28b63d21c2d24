/*
 * Measures and checks UTF-8 sequences without decoding them. The whole-text check passes ASCII
 * bytes itself, hands each other sequence to the step function and stops at the first ill-formed
 * one.
 */
#include "common/json_utf8.h"

namespace morvid::json {

Utf8Step next_utf8_sequence(std::string_view bytes, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = at(pos);
  if (b0 < 0x80) return {true, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate, so ED A0 80 gives {false, 1}.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    std::size_t i = pos + len;
    if (i >= bytes.size()) return {false, len};
    unsigned char b = at(i);
    if (b < lo || b > hi) return {false, len};
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return {true, len};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto step = next_utf8_sequence(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace morvid::json
