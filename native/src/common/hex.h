// Lower-case hex text for keys, signatures, certificates and random identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvid {

std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts either case; refuses odd lengths and non-hex pairs.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// The same into out, which text must fill exactly (twice its size in digits); false otherwise.
// What out holds after a refusal is unspecified.
bool hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace morvid
