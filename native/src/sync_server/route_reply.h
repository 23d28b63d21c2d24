// Reply shapes shared by the collection routes. The route logic answers plain http::Response
// values (status, header fields, whole body), so it runs and is tested without a server.
#pragma once

#include <string>
#include <string_view>

#include "common/http/message.h"

namespace morvid::sync_server {

inline constexpr std::string_view kEncryptedHeader = "x-morvid-encrypted";
inline constexpr std::string_view kClinicHeader = "x-morvid-clinicid";

// 200, application/json and "x-morvid-encrypted: true", as the pull and push routes answer.
inline http::Response encrypted_json_reply(std::string body) {
  http::Response reply = http::Response::json(200, std::move(body));
  reply.headers.add(std::string(kEncryptedHeader), "true");
  return reply;
}

// 403 with the JSON value null: the clinic header is missing or names another clinic.
inline http::Response wrong_clinic_reply() { return http::Response::json(403, "null"); }

// The clinic check of the pull, push and digest routes: the first clinic header must be present
// and equal the hub's clinic id byte for byte (no trimming, no case folding).
inline bool clinic_header_matches(const http::Headers& headers, std::string_view clinic_id) {
  const std::string* value = headers.find(kClinicHeader);
  return value != nullptr && *value == clinic_id;
}

// 429: the caller is over one of its request limits; it may ask again after a second.
inline http::Response rate_limited_reply() {
  http::Response reply = http::Response::json(429, R"({"error":"rate limited"})");
  reply.headers.add("retry-after", "1");
  return reply;
}

// A reply whose documents could not be written as JSON (never for documents read from JSON).
inline http::Response unserialisable_reply(const std::string& reason) { return http::Response::text(500, reason); }

// The answer to a request whose reply would exceed what the verification layer signs: the bare
// 500 (no header, no body) the layer gives such a reply, given by the route before the reply is
// built. The route marks the request with OversizedReply, so that the layer sends it unsigned,
// exactly as it sends its own.
struct OversizedReply {};
inline http::Response oversized_reply() { return http::Response::empty(500); }
inline bool is_oversized_reply(const http::Response& reply) {
  return reply.status == 500 && reply.headers.empty() && reply.body.empty() && !reply.events;
}

}  // namespace morvid::sync_server
