/*
 * Signs requests with the device key and replies with the clinic key. Each signed request takes a
 * counter from one process-wide sequence and names one process-wide session, the pair by which the
 * hub's replay guard tells a new request from a repeated one. A reply's transcript includes the
 * request's signature bytes, which ties the reply to that request.
 */
#include "device_auth/request_signing.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "common/random.h"
#include "device_auth/transcripts.h"

namespace morvid::device_auth {

namespace {

std::uint64_t first_request_counter() {
  std::uint8_t bytes[8];
  random_fill(bytes);
  bytes[0] &= 0x7f;  // the first value lies in 0 .. 2^63 - 1
  std::uint64_t v = 0;
  // Big-endian, so the masked first byte ends up on top and more than 2^63 calls remain before the
  // counter wraps.
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::atomic<std::uint64_t>& request_counter() {
  // A function-local static is created exactly once, also when the first two signings race.
  static std::atomic<std::uint64_t> counter{first_request_counter()};
  return counter;
}

}  // namespace

crypto::Ed25519Signature request_signature_bytes(const SignedRequestHeaders& headers) {
  crypto::Ed25519Signature sig{};
  auto bytes = hex_decode(headers.sig);
  // The size test must come before the copy, which writes into a fixed 64 bytes.
  if (!bytes || bytes->size() != sig.size()) throw std::invalid_argument("not a request signature: " + headers.sig);
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

// Relaxed order suffices: the atomic add alone gives concurrent callers different values.
std::uint64_t next_request_counter() { return request_counter().fetch_add(1, std::memory_order_relaxed); }

const std::string& client_session_id() {
  static const std::string session = random_id_hex();
  return session;
}

SignedRequestHeaders sign_request(const DeviceCert& cert, const SigningKey& device_key, std::string_view method,
                                  std::string_view path_and_query, crypto::ByteView body,
                                  std::string_view hub_instance_id, std::string_view epoch) {
  const crypto::Sha256Digest body_hash = sha256_bytes(body);
  // The value is spent even if the request is never sent; the replay guard accepts gaps.
  const std::uint64_t counter = next_request_counter();
  const std::string& session = client_session_id();
  // Session, epoch and counter must be the same values as in the returned headers, since the hub
  // rebuilds the transcript from those.
  const crypto::Bytes transcript =
      request_transcript(method, path_and_query, body_hash, hub_instance_id, session, epoch, counter);
  const crypto::Ed25519Signature sig = device_key.sign(transcript);
  return SignedRequestHeaders{encode_device_cert(cert), session, std::string(epoch), hex_encode(sig), counter};
}

std::string sign_response(const SigningKey& clinic_key, const crypto::Ed25519Signature& request_signature,
                          std::uint16_t status, crypto::ByteView body) {
  const crypto::Bytes transcript = response_transcript(request_signature, status, sha256_bytes(body));
  return hex_encode(clinic_key.sign(transcript));
}

}  // namespace morvid::device_auth
