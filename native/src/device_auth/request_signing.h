// Request and response signing: the process-wide request counter and client session id, the
// client's sign_request and the hub's sign_response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"

namespace morvid::device_auth {

struct SignedRequestHeaders {
  std::string cert;     // X-Morvid-Cert: the certificate's text form
  std::string session;  // X-Morvid-Session: the process-wide client session id
  std::string epoch;    // X-Morvid-Epoch: the epoch passed in
  std::string sig;      // X-Morvid-Sig: 128 lower-case hex characters
  std::uint64_t counter = 0;  // X-Morvid-Counter
};

// The 64 signature bytes behind sig, as the response transcript of the reply needs them.
crypto::Ed25519Signature request_signature_bytes(const SignedRequestHeaders& headers);

// The process-wide request counter: its first value is random with the top bit clear; each call
// returns the current value and advances it by one (one atomic fetch-and-add, wrapping).
std::uint64_t next_request_counter();
// The process-wide client session id: 32 lower-case hex characters, fixed for the process.
const std::string& client_session_id();

// Hashes the body, takes the next counter, signs request transcript v3 with the device key.
SignedRequestHeaders sign_request(const DeviceCert& cert, const SigningKey& device_key, std::string_view method,
                                  std::string_view path_and_query, crypto::ByteView body,
                                  std::string_view hub_instance_id, std::string_view epoch);

// The x-morvid-resp-sig value: response transcript v1 signed with the clinic signing key, as 128
// lower-case hex characters.
std::string sign_response(const SigningKey& clinic_key, const crypto::Ed25519Signature& request_signature,
                          std::uint16_t status, crypto::ByteView body);

}  // namespace morvid::device_auth
