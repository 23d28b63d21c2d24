// The presence rule of the signed headers (X-Morvid-* on requests, x-morvid-resp-sig on replies):
// a value counts only when every byte is a horizontal tab or lies in 0x20..0x7E; it may be empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace morvid::device_auth {

inline bool is_visible_header_byte(unsigned char b) { return (b >= 0x20 && b <= 0x7e) || b == 0x09; }

inline bool is_visible_header_value(std::string_view value) {
  // Eight bytes at a time (the values are long: a certificate, a signature, and almost always
  // pass): a word with no byte below 0x20, none of 0x7F and none from 0x80 up passes whole; one
  // with any (a tab, or a byte that fails) is looked at byte by byte. Each test only ever flags
  // a word too often, never too rarely.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* bytes = value.data();
  const std::size_t size = value.size();
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t has_del = (del - kOnes) & ~del & kHighs;
    if ((below_space | has_del | (word & kHighs)) == 0) continue;
    for (std::size_t i = at; i < at + 8; ++i) {
      if (!is_visible_header_byte(static_cast<unsigned char>(bytes[i]))) return false;
    }
  }
  for (; at < size; ++at) {
    if (!is_visible_header_byte(static_cast<unsigned char>(bytes[at]))) return false;
  }
  return true;
}

// The value when it is there and passes the rule, else none.
inline std::optional<std::string_view> visible_header_value(const std::string* raw) {
  if (raw == nullptr || !is_visible_header_value(*raw)) return std::nullopt;
  return std::string_view(*raw);
}

}  // namespace morvid::device_auth
