// UTF-8 as the JSON reader and writer check it, and as every other reader of outside text does
// (names, files, headers): one sequence's step, a whole text's validity, and the leading run of
// bytes a JSON string holds as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvid::json {

// UTF-8 step at `pos`: a well-formed sequence gives its length and valid; an ill-formed one gives
// the length of its maximal subpart (at least 1) and not valid, as the WHATWG decoder counts it.
struct Utf8Step {
  bool valid;
  std::size_t length;
};
Utf8Step next_utf8_sequence(std::string_view bytes, std::size_t pos);
bool is_valid_utf8(std::string_view bytes);
// The length of the text's leading run of bytes that a string can hold as they are (no quotation
// mark, backslash or control character); the bits 0x80 of its bytes are ORed into high, so that a
// run of plain ASCII is known to need no UTF-8 check. Sixteen bytes at a time where SSE2 is there
// (the end of the run found within them at once), else eight. Inline: it runs at the start of
// every string read or written.
inline std::size_t plain_string_run(std::string_view text, std::uint64_t& high) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  for (; size - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // A byte at most 0x1f is its own maximum with 0x1f (unsigned).
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    const auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stop_mask != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(stop_mask));
      high |= high_mask & ((1u << n) - 1);
      return i + n;
    }
    high |= high_mask;
  }
#else
  constexpr std::uint64_t kOneBytes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Whether some byte of the word is below n (n at most 0x80; exact for the word as a whole).
  const auto has_byte_below = [](std::uint64_t word, std::uint8_t n) {
    return ((word - kOneBytes * n) & ~word & kHighBits) != 0;
  };
  const auto has_byte = [&](std::uint64_t word, std::uint8_t b) { return has_byte_below(word ^ (kOneBytes * b), 1); };
  for (; size - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (has_byte_below(word, 0x20) || has_byte(word, '"') || has_byte(word, '\\')) break;
    high |= word & kHighBits;
  }
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c & 0x80u;
  }
  return i;
}

}  // namespace morvid::json
