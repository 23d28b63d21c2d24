// Big-endian, length-prefixed byte layouts shared by the certificate and signing transcripts.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/crypto.h"

namespace morvid::device_auth::detail {

inline void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_raw(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// u32 big-endian length, then the bytes.
inline void put_prefixed(crypto::Bytes& out, crypto::ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}
inline void put_prefixed(crypto::Bytes& out, std::string_view text) { put_prefixed(out, crypto::as_bytes(text)); }

}  // namespace morvid::device_auth::detail
