// The hub request client shared by the five lan_sync_* bodies: the URL (base URL text followed
// by the path and query, nothing added or removed), the signing decision, the headers in their
// fixed order, sending, the single recovery after a refusal, and the judgement of the reply.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/http/client.h"
#include "common/result.h"
#include "device_auth/request_signing.h"
#include "sync_client/hub_reply.h"

namespace morvid::sync_client {

struct HubRequest {
  HubOperation op = HubOperation::Get;
  std::string method = "GET";  // "GET" or "POST"
  std::string hub_base_url;    // exactly as the web UI passed it: also the per-hub cache key
  std::string path_and_query;  // begins with "/"; what is signed
  std::string clinic_id;       // X-Morvid-ClinicId, on every request
  std::string body;            // empty for GET
  bool status_path = false;    // "/status" or "/health": never signed, accepted unsigned
};

// A signature made for one request, with the hub identity it was made for.
struct RequestSigning {
  std::string hub_instance_id;
  std::string request_epoch;
  device_auth::SignedRequestHeaders headers;
};

// Where the request goes: the base URL text followed by the path and query, split into the
// endpoint and the request target. A base URL ending in "/" gives a target beginning with "//".
struct RequestTarget {
  http::Endpoint endpoint;
  std::string target;
};
Result<RequestTarget> request_target(std::string_view hub_base_url, std::string_view path_and_query);

// The request with its headers in order: Content-Type (POST only), X-Morvid-ClinicId, then the
// five signed headers when signed. A clinic id that would break the header block is refused.
Result<http::ClientRequest> build_hub_request(const HubRequest& request, const std::string& target,
                                              const device_auth::SignedRequestHeaders* signed_headers);

// The 64 bytes behind the sig text, or none when it is not the hex of exactly 64 bytes.
std::optional<crypto::Ed25519Signature> decode_request_signature(std::string_view sig_hex);

// The signing decision of every GET: signed when both per-hub cache entries of the base URL
// exist and a signing credential is set; none otherwise (and for the status paths).
std::optional<RequestSigning> sign_get_when_possible(const HubRequest& request);

}  // namespace morvid::sync_client
