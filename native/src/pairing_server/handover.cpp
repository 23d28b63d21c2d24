/*
 * Carries the clinic password and a device certificate from host to joiner as an encrypted hex
 * blob. The host side builds a JSON object, dumps it and seals it under the session key. The
 * joiner calls open_sealed_blob and then parse_host_handover, so a failed decryption and an
 * unexpected JSON shape give different error texts. Nothing is kept between calls; both directions
 * overwrite the password held in their JSON value once it has been used.
 */
#include "pairing_server/handover.h"

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/random.h"

namespace morvid::pairing_server {

using nlohmann::json;

namespace {

// The copy of a secret that a JSON value holds, overwritten before the value lets it go.
void wipe_string_member(json& value, std::string_view key) {
  // A missing or non-string member is left alone, so callers need not check the shape first.
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return;
  // A reference to the stored string is needed here: get<std::string>() would return a copy, and
  // only that copy would be overwritten.
  std::string& text = it->get_ref<std::string&>();
  secure_wipe(text.data(), text.size());
}

}  // namespace

json build_host_handover(std::string_view db_password, std::string_view certificate) {
  json out = json::object();
  out["certificate"] = std::string(certificate);
  out["db_password"] = std::string(db_password);
  return out;
}

json write_encrypted_key_reply(std::string_view encrypted_key_hex) {
  return json{{"encrypted_key", std::string(encrypted_key_hex)}};
}

json build_decrypt_key_result(std::string_view db_password, std::string_view certificate) {
  return build_host_handover(db_password, certificate);
}

Result<std::string> seal_host_handover(std::span<const std::uint8_t> session_key, const HostHandover& handover) {
  // A longer key is accepted, but only its first 32 bytes are used, here and when opening.
  if (session_key.size() < kSealKeySize) return make_error("session key too short");
  std::string plaintext;
  json value = build_host_handover(handover.db_password.view(), handover.certificate);
  // dump() throws on a string that is not valid UTF-8, so the password in value has to be wiped on
  // both ways out.
  try {
    plaintext = value.dump();
  } catch (const json::exception& e) {
    wipe_string_member(value, "db_password");
    return make_error(std::string("hand-over not serialisable: ") + e.what());
  }
  wipe_string_member(value, "db_password");
  SecretBytes secret_plaintext(plaintext);
  secure_wipe(plaintext.data(), plaintext.size());

  // GCM must not see the same nonce twice under one key, so each call draws a new one.
  std::array<std::uint8_t, kSealNonceSize> nonce;
  random_fill(nonce);
  crypto::Bytes sealed = crypto::aes256gcm_seal(session_key.first(kSealKeySize), nonce,
                                                crypto::ByteView(secret_plaintext.data(), secret_plaintext.size()));
  // The nonce goes first because open_sealed_blob splits it off by position. A 100-byte plaintext
  // gives 12 + 100 + 16 = 128 bytes, or 256 hex characters.
  crypto::Bytes blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return hex_encode(blob);
}

Result<std::vector<std::uint8_t>> open_sealed_blob(std::span<const std::uint8_t> session_key,
                                                   std::string_view blob_hex) {
  if (session_key.size() < kSealKeySize) return make_error(std::string(kKeyTooShortText));
  std::optional<std::vector<std::uint8_t>> blob = hex_decode(blob_hex);
  if (!blob) return make_error(std::string(kBlobHexText));
  if (blob->size() < kSealNonceSize) return make_error(std::string(kBlobTooShortText));
  const crypto::ByteView all(*blob);
  // A blob of 12 to 27 bytes has a nonce but no room for a whole tag, and is reported like a
  // failed decryption. From 28 bytes on, the cipher decides.
  if (all.size() < kSealNonceSize + kSealTagSize) return make_error(std::string(kDecryptFailedText));
  std::optional<crypto::Bytes> plaintext =
      crypto::aes256gcm_open(session_key.first(kSealKeySize), all.first(kSealNonceSize), all.subspan(kSealNonceSize));
  if (!plaintext) return make_error(std::string(kDecryptFailedText));
  return std::move(*plaintext);
}

Result<HostHandover> parse_host_handover(std::span<const std::uint8_t> plaintext) {
  // The parser refuses text that is not UTF-8 and anything but white space after the value.
  json value = json::parse(plaintext.begin(), plaintext.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return make_error(std::string(kVersionSkewText));
  auto password = value.find("db_password");
  if (password == value.end() || !password->is_string()) return make_error(std::string(kVersionSkewText));
  auto certificate = value.find("certificate");
  if (certificate == value.end() || !certificate->is_string()) {
    wipe_string_member(value, "db_password");
    return make_error(std::string(kVersionSkewText));
  }
  // The password iterator points into value, so the handover must be built before the wipe below
  // overwrites those characters.
  HostHandover handover{certificate->get<std::string>(), SecretBytes(password->get_ref<const std::string&>())};
  wipe_string_member(value, "db_password");
  return handover;
}

}  // namespace morvid::pairing_server
