/*
 * Accepts a hub reply only if its header signs the status and body together with the signature of
 * the request it answers. verify_hub_response settles the key and header, then
 * verify_response_signature rebuilds the signed bytes and tests them; each refusal is logged and
 * returned through reject. The key comes from shared client state, so it must be set before a
 * reply can pass.
 */
#include "device_auth/response_verification.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/hex.h"
#include "device_auth/auth_log.h"
#include "device_auth/client_state.h"
#include "device_auth/header_rules.h"
#include "device_auth/transcripts.h"

namespace morvid::device_auth {

namespace {

// The reason reaches only the log; the caller gets the text.
Error reject(std::string_view reason, std::string_view text) {
  nlohmann::ordered_json line;
  line["context"] = "response_verification";
  line["marker"] = kResponseSignatureInvalid;
  line["reason"] = reason;
  log_auth_warn(kDeviceAuthLogTarget, line);
  return make_error(std::string(text));
}

}  // namespace

bool verify_response_signature(const VerifyingKey& key, const crypto::Ed25519Signature& request_signature,
                               std::uint16_t status, crypto::ByteView body, std::string_view signature_header) {
  auto decoded = hex_decode(signature_header);
  // Tested before the copy into the fixed-size array: 126 hex digits give 63 bytes and are
  // refused.
  if (!decoded || decoded->size() != 64) return false;
  crypto::Ed25519Signature sig;
  std::copy(decoded->begin(), decoded->end(), sig.begin());
  const crypto::Bytes transcript = response_transcript(request_signature, status, sha256_bytes(body));
  return key.verify_strict(transcript, sig);
}

Result<std::string> verify_hub_response(std::uint16_t status, std::optional<std::string_view> signature_header,
                                        std::string body, const crypto::Ed25519Signature& request_signature) {
  // A header with a forbidden byte is thus logged as missing, not as invalid.
  if (signature_header && !is_visible_header_value(*signature_header)) signature_header.reset();
  // The key is copied only now, after the body was read.
  const std::optional<VerifyingKey> key = client_verifying_key();
  if (!key) return reject("no_client_verifying_key", kNoClientVerifyingKeyText);
  if (!signature_header) return reject("missing_response_signature_header", kMissingResponseSignatureText);
  if (!verify_response_signature(*key, request_signature, status, crypto::as_bytes(body), *signature_header)) {
    return reject("response_signature_invalid", kResponseSignatureFailedText);
  }
  return body;
}

}  // namespace morvid::device_auth
