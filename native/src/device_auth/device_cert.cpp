/*
 * Turns a device certificate into its binary and hex forms and back, and signs and checks it.
 * Issuing and verifying both build the signed bytes with device_cert_transcript, so changing its
 * layout invalidates certificates already issued. Those bytes are not the carried form: they start
 * with a tag, prefix the key with its length and leave the signature out. Decoding checks form
 * alone, so a decoded certificate proves nothing until verify_device_cert accepts it.
 */
#include "device_auth/device_cert.h"

#include <algorithm>

#include "common/json_utf8.h"
#include "device_auth/byte_writer.h"

namespace morvid::device_auth {

using detail::put_prefixed;
using detail::put_raw;

crypto::Bytes device_cert_bytes(const DeviceCert& cert) {
  crypto::Bytes out;
  // 104 is two 4-byte prefixes, the 32-byte key and the 64-byte signature; ids of 5 and 7 bytes
  // give 116.
  out.reserve(104 + cert.clinic_id.size() + cert.device_id.size());
  put_prefixed(out, cert.clinic_id);
  put_prefixed(out, cert.device_id);
  put_raw(out, cert.public_key);
  put_raw(out, cert.signature);
  return out;
}

std::string encode_device_cert(const DeviceCert& cert) { return hex_encode(device_cert_bytes(cert)); }

std::string encode_device_cert_owned(DeviceCert&& cert) {
  DeviceCert owned = std::move(cert);
  return encode_device_cert(owned);
}

std::optional<std::string> read_prefixed_string(crypto::ByteView bytes, std::size_t& cursor) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
  const std::uint32_t len = (std::uint32_t{bytes[cursor]} << 24) | (std::uint32_t{bytes[cursor + 1]} << 16) |
                            (std::uint32_t{bytes[cursor + 2]} << 8) | std::uint32_t{bytes[cursor + 3]};
  const std::size_t start = cursor + 4;
  // Checked before any buffer of that length exists.
  if (bytes.size() - start < len) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes.data() + start), len);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  // The cursor moves only on success; after a failure it still points at the prefix.
  cursor = start + len;
  return text;
}

std::optional<DeviceCert> decode_device_cert(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  std::size_t cursor = 0;
  auto clinic_id = read_prefixed_string(*bytes, cursor);
  if (!clinic_id) return std::nullopt;
  auto device_id = read_prefixed_string(*bytes, cursor);
  if (!device_id) return std::nullopt;
  // Both reads leave the cursor at or before the end, so this subtraction cannot wrap.
  if (bytes->size() - cursor < 96) return std::nullopt;
  DeviceCert cert;
  cert.clinic_id = std::move(*clinic_id);
  cert.device_id = std::move(*device_id);
  std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(cursor), 32, cert.public_key.begin());
  std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(cursor + 32), 64, cert.signature.begin());
  return cert;
}

// The prefixes keep the field borders in the signed bytes: the ids "ab", "c" and "a", "bc" give
// different transcripts.
crypto::Bytes device_cert_transcript(std::string_view clinic_id, std::string_view device_id,
                                     const crypto::Ed25519PublicKey& public_key) {
  crypto::Bytes out;
  // 69 is four 4-byte prefixes, the 21-byte tag and the 32-byte key.
  out.reserve(69 + clinic_id.size() + device_id.size());
  put_prefixed(out, kDeviceCertTag);
  put_prefixed(out, clinic_id);
  put_prefixed(out, device_id);
  put_prefixed(out, crypto::ByteView(public_key));
  return out;
}

DeviceCert issue_device_cert(const SigningKey& clinic_key, std::string_view clinic_id, std::string_view device_id,
                             const crypto::Ed25519PublicKey& public_key) {
  DeviceCert cert;
  cert.clinic_id = std::string(clinic_id);
  cert.device_id = std::string(device_id);
  cert.public_key = public_key;
  cert.signature = clinic_key.sign(device_cert_transcript(clinic_id, device_id, public_key));
  return cert;
}

std::variant<std::string, DeviceCertError> verify_device_cert(const VerifyingKey& clinic_key, const DeviceCert& cert,
                                                              std::string_view expected_clinic_id) {
  if (cert.device_id.empty()) return DeviceCertError::EmptyDeviceId;
  if (cert.clinic_id != expected_clinic_id) return DeviceCertError::ClinicMismatch;
  // The transcript is rebuilt from the certificate's own fields, so an id or key altered after
  // signing fails here.
  if (!clinic_key.verify_strict(device_cert_transcript(cert.clinic_id, cert.device_id, cert.public_key),
                                cert.signature)) {
    return DeviceCertError::BadCertSignature;
  }
  return cert.device_id;
}

}  // namespace morvid::device_auth
