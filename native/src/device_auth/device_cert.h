// Device certificates: a device's Ed25519 public key bound to a clinic id and a device id, signed
// with the clinic signing key. Binary form: u32-BE-prefixed clinic_id and device_id, the 32 key
// bytes, the 64 signature bytes; carried as lower-case hex text (X-Morvid-Cert, ".device-cert",
// the pairing hand-over). Everything here is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/crypto.h"
#include "common/hex.h"
#include "device_auth/keys.h"

namespace morvid::device_auth {

using morvid::hex_decode;
using morvid::hex_encode;

struct DeviceCert {
  std::string clinic_id;
  std::string device_id;
  crypto::Ed25519PublicKey public_key{};
  crypto::Ed25519Signature signature{};
  bool operator==(const DeviceCert&) const = default;
};

// Numbered as the first three refusal causes of the hub's verification layer.
enum class DeviceCertError { EmptyDeviceId = 0, ClinicMismatch = 1, BadCertSignature = 2 };

// The tag signed at the start of every certificate transcript.
inline constexpr std::string_view kDeviceCertTag = "morvid-device-cert-v1";

// The binary form (104 + c + d bytes) and the text form (its hex, 208 + 2(c + d) characters).
crypto::Bytes device_cert_bytes(const DeviceCert& cert);
std::string encode_device_cert(const DeviceCert& cert);
std::string encode_device_cert_owned(DeviceCert&& cert);

// One u32-BE length-prefixed UTF-8 string at cursor; advances the cursor past it. No value when
// the prefix or the string does not fit in what remains (checked before anything is allocated)
// or the bytes are not valid UTF-8.
std::optional<std::string> read_prefixed_string(crypto::ByteView bytes, std::size_t& cursor);

// hex, the two strings, then at least 96 bytes (key and signature); bytes after those are ignored.
// No trimming, no check that the texts are non-empty or that the key is a curve point.
std::optional<DeviceCert> decode_device_cert(std::string_view text);

// A certificate read in place from its binary form: views into the bytes it was read from.
struct DeviceCertView {
  std::string_view clinic_id;
  std::string_view device_id;
  crypto::ByteView public_key;  // 32 bytes
  crypto::ByteView signature;   // 64 bytes
  crypto::ByteView bytes;       // the whole binary form, without what follows the signature
  DeviceCert owned() const;
};
// decode_device_cert's reading of the bytes its hex gives, without copying them (the verification
// layer reads a certificate on every request).
std::optional<DeviceCertView> read_device_cert(crypto::ByteView bytes);

// The 69 + c + d bytes the clinic signing key signs.
crypto::Bytes device_cert_transcript(std::string_view clinic_id, std::string_view device_id,
                                     const crypto::Ed25519PublicKey& public_key);

DeviceCert issue_device_cert(const SigningKey& clinic_key, std::string_view clinic_id, std::string_view device_id,
                             const crypto::Ed25519PublicKey& public_key);

// The certificate's device_id, or the first failing check in the order: empty device_id, clinic_id
// not byte-for-byte the expected one, signature not valid under the clinic verifying key (strict).
std::variant<std::string, DeviceCertError> verify_device_cert(const VerifyingKey& clinic_key, const DeviceCert& cert,
                                                              std::string_view expected_clinic_id);

}  // namespace morvid::device_auth
