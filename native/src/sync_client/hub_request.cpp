#include "sync_client/hub_request.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "device_auth/client_state.h"
#include "sync_client/client_log.h"
#include "sync_client/hub_reply.h"
#include "sync_client/stale_instance_recovery.h"

namespace morvid::sync_client {

namespace {

// "hub-unreachable" (no reply: refused, timed out, no route) or "hub-refused" (a failing status).
void log_request_failure(std::string_view action, const HubRequest& request, const std::string& error) {
  write_limited_line(log::Level::Warn, "sync-client", action, request.hub_base_url,
                     nlohmann::ordered_json{{"hub", request.hub_base_url},
                                            {"operation", operation_word(request.op)},
                                            {"error", error}});
}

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
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct VerifiedHubs {
  std::mutex mutex;
  std::set<std::string, std::less<>> urls;
};

VerifiedHubs& verified_hubs() {
  static VerifiedHubs hubs;
  return hubs;
}

}  // namespace

Result<RequestTarget> request_target(std::string_view hub_base_url, std::string_view path_and_query) {
  const std::string url = std::string(hub_base_url) + std::string(path_and_query);
  const std::string invalid = "invalid URL: " + url;
  if (std::string_view(url).substr(0, kScheme.size()) != kScheme) return make_error("unsupported URL: " + url);
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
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
  if (!bytes || bytes->size() != sig.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  return sig;
}

std::optional<RequestSigning> sign_get_when_possible(const HubRequest& request) {
  if (request.status_path) return std::nullopt;
  auto instance_id = device_auth::cached_hub_instance_id(request.hub_base_url);
  auto epoch = device_auth::cached_request_epoch(request.hub_base_url);
  if (!instance_id || !epoch) return std::nullopt;
  auto headers = device_auth::sign_hub_request("GET", request.path_and_query, crypto::ByteView{}, *instance_id, *epoch);
  if (!headers) return std::nullopt;
  return RequestSigning{std::move(*instance_id), std::move(*epoch), std::move(*headers)};
}

boost::asio::awaitable<Result<std::string>> send_hub_request(http::Client& client, HubRequest request,
                                                             std::optional<RequestSigning> signing) {
  auto where = request_target(request.hub_base_url, request.path_and_query);
  if (!where) co_return std::move(where).take_error();
  auto built = build_hub_request(request, where->target, signing ? &signing->headers : nullptr);
  if (!built) co_return std::move(built).take_error();

  // 1. No reply: the client's own description.
  // Every awaited call is bound to a name first: GCC 12 may destroy the temporaries of a
  // co_await full-expression twice.
  auto sending = client.send(where->endpoint, std::move(*built));
  auto reply = co_await std::move(sending);
  if (!reply) {
    log_request_failure("hub-unreachable", request, reply.error());
    co_return std::move(reply).take_error();
  }

  std::optional<crypto::Ed25519Signature> signature;
  if (signing) signature = decode_request_signature(signing->headers.sig);

  // 2. A refused signed request gets its one recovery.
  http::ClientResponse final_reply = std::move(*reply);
  if (final_reply.status == 401 && signing) {
    auto recovering = stale_instance_recovery(client, request, signing->hub_instance_id, signing->request_epoch,
                                              final_reply.body);
    RecoveryOutcome outcome = co_await std::move(recovering);
    if (std::holds_alternative<RecoveryDeclined>(outcome)) {
      const std::string text = declined_refusal_text(request.op, final_reply.body);
      log_request_failure("hub-refused", request, text);
      co_return make_error(text);
    }
    if (auto* failed = std::get_if<RecoveryFailed>(&outcome)) {
      log_request_failure("hub-refused", request, failed->description);
      co_return make_error(std::move(failed->description));
    }
    auto& retried = std::get<RecoveryRetried>(outcome);
    final_reply = std::move(retried.reply);
    signature = retried.request_signature;
  }

  // 3-5. Status, then the response check of the request this reply answers.
  ReplyJudgement judged = judge_reply(request.op, request.status_path, signature, final_reply);
  if (judged.verified) note_hub_answered_verified(request.hub_base_url);
  if (!judged.outcome) log_request_failure("hub-refused", request, judged.outcome.error());
  co_return std::move(judged.outcome);
}

bool hub_answered_verified(std::string_view hub_base_url) {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  return hubs.urls.find(hub_base_url) != hubs.urls.end();
}

void note_hub_answered_verified(std::string_view hub_base_url) {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  hubs.urls.emplace(hub_base_url);
}

void reset_verified_hubs_for_tests() {
  auto& hubs = verified_hubs();
  std::lock_guard lock(hubs.mutex);
  hubs.urls.clear();
}

}  // namespace morvid::sync_client
