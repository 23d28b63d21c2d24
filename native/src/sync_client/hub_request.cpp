/*
 * Turns a hub request into what the HTTP client needs: an endpoint, a target and a header block,
 * each refused with an error text if it could not be sent intact. Signing comes before building,
 * because the signed headers are handed to the builder, and the same signature is later decoded to
 * bytes so that the reply can be checked against it. The signature covers the path and query as
 * given, not the target, which may also hold a path from the base URL.
 */
#include "sync_client/hub_request.h"

#include "common/hex.h"
#include "device_auth/client_state.h"

namespace morvid::sync_client {

namespace {

constexpr std::string_view kScheme = "http://";

// What may stand in a request target as sent: visible ASCII without "#". Anything else (spaces,
// control bytes, raw UTF-8) would either break the request line or reach the hub as another
// path than the one signed.
bool is_sendable_target(std::string_view target) {
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  return true;
}

// Header values may not carry control bytes (a line break would start a header of its own).
bool is_sendable_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is let through, and so are bytes from 0x80 up, so UTF-8 text passes.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<RequestTarget> request_target(std::string_view hub_base_url, std::string_view path_and_query) {
  const std::string url = std::string(hub_base_url) + std::string(path_and_query);
  const std::string invalid = "invalid URL: " + url;
  if (std::string_view(url).substr(0, kScheme.size()) != kScheme) return make_error("unsupported URL: " + url);
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  // The authority ends at the first of these characters: "hub:8080/visits/push" splits into
  // "hub:8080" and "/visits/push". With none of them, end is npos, the whole rest is the authority
  // and the target becomes "/".
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // A query directly after the authority still needs a path: "?a=1" becomes "/?a=1".
  if (target.front() == '?') target.insert(target.begin(), '/');
  if (!is_sendable_target(target)) return make_error(invalid);
  auto endpoint = http::parse_base_url(std::string(kScheme) + std::string(authority));
  if (!endpoint) return make_error(invalid);
  return RequestTarget{std::move(*endpoint), std::move(target)};
}

Result<http::ClientRequest> build_hub_request(const HubRequest& request, const std::string& target,
                                              const device_auth::SignedRequestHeaders* signed_headers) {
  if (!is_sendable_header_value(request.clinic_id)) return make_error("invalid header value for X-Morvid-ClinicId");
  http::ClientRequest out;
  out.method = request.method;
  out.target = target;
  if (request.method == "POST") {
    out.headers.add("Content-Type", "application/json");
    out.body = request.body;
  }
  out.headers.add("X-Morvid-ClinicId", request.clinic_id);
  // A null pointer means the request goes unsigned; the other headers stay the same.
  if (signed_headers != nullptr) {
    for (auto& [name, value] : device_auth::signed_header_fields(*signed_headers)) {
      out.headers.add(std::move(name), std::move(value));
    }
  }
  return out;
}

std::optional<crypto::Ed25519Signature> decode_request_signature(std::string_view sig_hex) {
  auto bytes = hex_decode(sig_hex);
  crypto::Ed25519Signature sig{};
  // The length is checked before the copy, which would otherwise write past the fixed array or
  // leave part of it zero.
  if (!bytes || bytes->size() != sig.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

std::optional<RequestSigning> sign_get_when_possible(const HubRequest& request) {
  if (request.status_path) return std::nullopt;
  auto instance_id = device_auth::cached_hub_instance_id(request.hub_base_url);
  auto epoch = device_auth::cached_request_epoch(request.hub_base_url);
  // Both values go into the signature, so one without the other is no use and the request goes
  // unsigned.
  if (!instance_id || !epoch) return std::nullopt;
  auto headers = device_auth::sign_hub_request("GET", request.path_and_query, crypto::ByteView{}, *instance_id, *epoch);
  // A failed signing is not reported as an error; the request goes unsigned, and judge_reply then
  // rejects a success reply to it.
  if (!headers) return std::nullopt;
  return RequestSigning{std::move(*instance_id), std::move(*epoch), std::move(*headers)};
}

}  // namespace morvid::sync_client
