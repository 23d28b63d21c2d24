// The presence rule of the signed headers (X-Morvid-* on requests, x-morvid-resp-sig on replies):
// a value counts only when every byte is a horizontal tab or lies in 0x20..0x7E; it may be empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvid::device_auth {

inline bool is_visible_header_value(std::string_view value) {
  // Every byte looked at, without a branch per byte (the compiler makes this a vector loop): the
  // values are long (a certificate, a signature) and almost always pass.
  bool bad = false;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned char>(b - 0x20) > 0x5e && b != 0x09;
  }
  return !bad;
}

// The value when it is there and passes the rule, else none.
inline std::optional<std::string_view> visible_header_value(const std::string* raw) {
  if (raw == nullptr || !is_visible_header_value(*raw)) return std::nullopt;
  return std::string_view(*raw);
}

}  // namespace morvid::device_auth
