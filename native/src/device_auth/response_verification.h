// The client's check of a hub reply's x-morvid-resp-sig: response transcript v1 under the clinic
// verifying key of the client verifying-key slot. Every rejection's text carries the fixed code
// that the web UI looks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/result.h"
#include "device_auth/keys.h"

namespace morvid::device_auth {

inline constexpr std::string_view kResponseSignatureInvalid = "morvid_response_signature_invalid";
inline constexpr std::string_view kResponseSignatureHeader = "x-morvid-resp-sig";

inline constexpr std::string_view kNoClientVerifyingKeyText =
    "Hub response rejected (morvid_response_signature_invalid): client has no derived verifying key";
inline constexpr std::string_view kMissingResponseSignatureText =
    "Hub response rejected (morvid_response_signature_invalid): missing response-signature header";
inline constexpr std::string_view kResponseSignatureFailedText =
    "Hub response rejected (morvid_response_signature_invalid): response signature verification failed";

// Whether signature_header (hex, either case, exactly 64 bytes) signs the response transcript of
// (request_signature, status, SHA-256 of body) under key, by the strict rule.
bool verify_response_signature(const VerifyingKey& key, const crypto::Ed25519Signature& request_signature,
                               std::uint16_t status, crypto::ByteView body, std::string_view signature_header);

// The check of a reply whose body has been read whole: the body, or the rejection text (logged
// with its reason). signature_header is the first x-morvid-resp-sig value of the reply, or none;
// a value with a byte outside tab and 0x20..0x7E counts as none. A failed body read is the HTTP
// client's own error and never comes here.
Result<std::string> verify_hub_response(std::uint16_t status, std::optional<std::string_view> signature_header,
                                        std::string body, const crypto::Ed25519Signature& request_signature);

}  // namespace morvid::device_auth
