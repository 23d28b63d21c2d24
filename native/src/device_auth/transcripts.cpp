/*
 * Builds the byte strings signed for a request and for its reply. Length prefixes keep bytes from
 * shifting unnoticed between neighbouring fields, and the two tags keep one kind of signature from
 * passing as the other. Signer and verifier must produce identical bytes, so field order and
 * widths can't change on one side alone.
 */
#include "device_auth/transcripts.h"

#include "device_auth/byte_writer.h"

namespace morvid::device_auth {

using detail::put_prefixed;
using detail::put_raw;
using detail::put_u32;

crypto::Sha256Digest sha256_bytes(crypto::ByteView bytes) { return crypto::sha256(bytes); }

crypto::Bytes request_transcript(std::string_view method, std::string_view path_and_query,
                                 const crypto::Sha256Digest& body_hash, std::string_view hub_instance_id,
                                 std::string_view session, std::string_view epoch, std::uint64_t counter) {
  crypto::Bytes out;
  // 89 is eight 4-byte lengths, the 17-byte tag, the 32-byte hash and the 8-byte counter.
  out.reserve(89 + method.size() + path_and_query.size() + hub_instance_id.size() + session.size() + epoch.size());
  put_prefixed(out, kRequestTag);
  put_prefixed(out, method);
  put_prefixed(out, path_and_query);
  put_prefixed(out, crypto::ByteView(body_hash));
  put_prefixed(out, hub_instance_id);
  put_prefixed(out, session);
  put_prefixed(out, epoch);
  put_u32(out, 8);
  // Highest byte first: counter 258 gives six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  return out;
}

crypto::Bytes response_transcript(const crypto::Ed25519Signature& request_signature, std::uint16_t status,
                                  const crypto::Sha256Digest& body_hash) {
  crypto::Bytes out;
  out.reserve(kResponseTranscriptSize);
  put_prefixed(out, kResponseTag);
  // Binds the reply to one request, so it fails against another request's signature.
  put_prefixed(out, crypto::ByteView(request_signature));
  put_u32(out, 2);
  // Status 401 (0x0191) becomes 0x01, 0x91.
  out.push_back(static_cast<std::uint8_t>(status >> 8));
  out.push_back(static_cast<std::uint8_t>(status));
  put_prefixed(out, crypto::ByteView(body_hash));
  return out;
}

}  // namespace morvid::device_auth
