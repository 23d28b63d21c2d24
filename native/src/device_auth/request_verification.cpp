#include "device_auth/request_verification.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <vector>

#include "device_auth/auth_log.h"
#include "device_auth/cert_cache.h"
#include "device_auth/device_cert.h"
#include "device_auth/header_rules.h"
#include "device_auth/replay_guard.h"
#include "device_auth/request_signing.h"
#include "device_auth/response_verification.h"
#include "device_auth/transcripts.h"
#include "sync_server/clinic_keys.h"
#include "sync_server/json/pull_reply.h"
#include "sync_server/route_reply.h"

namespace morvid::device_auth {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kCertHeader = "x-morvid-cert";
constexpr std::string_view kCounterHeader = "x-morvid-counter";
constexpr std::string_view kSigHeader = "x-morvid-sig";
constexpr std::string_view kSessionHeader = "x-morvid-session";
constexpr std::string_view kEpochHeader = "x-morvid-epoch";

RefusalCause cause_of(DeviceCertError e) { return static_cast<RefusalCause>(static_cast<int>(e)); }

bool valid_session_or_epoch(std::string_view v) { return !v.empty() && v.size() <= kMaxSessionOrEpochBytes; }

bool is_stream_path(std::string_view path) {
  constexpr std::string_view kSuffix = "/stream";
  return path.size() >= 7 && path.substr(path.size() - kSuffix.size()) == kSuffix;
}

// Certificates verified before, for every hub this process runs.
VerifiedCertCache& verified_certificates() {
  static VerifiedCertCache cache;
  return cache;
}

// Steps 10 and 11: the certificate under the clinic key, then its key as a curve point. The two
// checks that need no signature always run, in verify_device_cert's order; a certificate that
// passed before under this clinic key is not verified again.
std::variant<VerifiedCert, RefusalCause> check_certificate(const VerifyingKey& clinic_key, const DeviceCertView& cert,
                                                           std::string_view clinic_id) {
  if (cert.device_id.empty()) return RefusalCause::EmptyDeviceId;
  if (cert.clinic_id != clinic_id) return RefusalCause::ClinicMismatch;
  if (auto known = verified_certificates().find(clinic_key, cert.bytes)) return std::move(*known);
  auto verified = verify_device_cert(clinic_key, cert.owned(), clinic_id);
  if (const auto* error = std::get_if<DeviceCertError>(&verified)) return cause_of(*error);
  crypto::Ed25519PublicKey public_key{};
  std::copy(cert.public_key.begin(), cert.public_key.end(), public_key.begin());
  const std::optional<VerifyingKey> device_key = VerifyingKey::from_bytes(public_key);
  if (!device_key) return RefusalCause::BadCertSignature;
  VerifiedCert result{std::get<std::string>(std::move(verified)), *device_key};
  verified_certificates().remember(clinic_key, cert.bytes, result);
  return result;
}

// The five signed headers, the first value of each, found in one pass over the request's
// headers (names compare without regard to case).
struct SignedHeaders {
  const std::string* cert = nullptr;
  const std::string* counter = nullptr;
  const std::string* sig = nullptr;
  const std::string* session = nullptr;
  const std::string* epoch = nullptr;
};

SignedHeaders find_signed_headers(const http::Headers& headers) {
  SignedHeaders found;
  for (const http::Header& h : headers) {
    const std::string_view name = h.name;
    if (name.size() < kSigHeader.size() || name.size() > kCounterHeader.size() || (name[0] | 0x20) != 'x') continue;
    const std::string** slot = nullptr;
    if (http::iequals(name, kCertHeader)) slot = &found.cert;
    else if (http::iequals(name, kCounterHeader)) slot = &found.counter;
    else if (http::iequals(name, kSigHeader)) slot = &found.sig;
    else if (http::iequals(name, kSessionHeader)) slot = &found.session;
    else if (http::iequals(name, kEpochHeader)) slot = &found.epoch;
    if (slot != nullptr && *slot == nullptr) *slot = &h.value;
  }
  return found;
}

// Room for a certificate's bytes, and in front of them the clinic key's: a usual certificate fits
// in place, a longer one takes memory of its own.
class CertBytes {
 public:
  std::span<std::uint8_t> take(std::size_t n) {
    if (n <= small_.size()) return std::span<std::uint8_t>(small_.data(), n);
    large_.resize(n);
    return large_;
  }

 private:
  std::array<std::uint8_t, 512> small_;
  std::vector<std::uint8_t> large_;
};

static_assert(kMaxSignedResponseBody == sync_server::kMaxReplyBody);

// The body's SHA-256; a request without one (every GET) has the empty string's, worked out once.
crypto::Sha256Digest body_digest(std::string_view body) {
  static const crypto::Sha256Digest kEmpty = sha256_bytes(std::string_view());
  return body.empty() ? kEmpty : sha256_bytes(body);
}

// The handler's answer signed over exactly the bytes that go out. A route that found its reply
// too large to sign has not built it, and gets the answer any reply that large gets.
http::Response sign_reply(http::Response response, const http::Request& request, const sync_server::SyncAppState& state,
                          const crypto::Ed25519Signature& request_signature) {
  bool unsignable = false;
  std::string signature;
  const bool keyed = sync_server::use_clinic_signing_key(*state.clinic_keys, [&](const SigningKey& key) {
    unsignable = request.extensions.get<sync_server::OversizedReply>() != nullptr || response.events ||
                 response.body.size() > kMaxSignedResponseBody;
    if (unsignable) return;
    signature = sign_response(key, request_signature, static_cast<std::uint16_t>(response.status),
                              crypto::as_bytes(response.body));
  });
  if (!keyed) return response;
  if (unsignable) return http::Response::empty(500);
  response.headers.set(std::string(kResponseSignatureHeader), std::move(signature));
  return response;
}

}  // namespace

std::string_view refusal_cause_text(RefusalCause cause) {
  switch (cause) {
    case RefusalCause::EmptyDeviceId: return "empty_device_id";
    case RefusalCause::ClinicMismatch: return "clinic_mismatch";
    case RefusalCause::BadCertSignature: return "bad_cert_signature";
    case RefusalCause::BadRequestSignature: return "bad_request_signature";
    case RefusalCause::MissingHeaders: return "missing_headers";
    case RefusalCause::MalformedHeaders: return "malformed_headers";
    case RefusalCause::NoClinicPassword: return "no_clinic_password";
    case RefusalCause::ReplayedCounter: return "replayed_counter";
    case RefusalCause::StaleEpoch: return "stale_epoch";
  }
  return "malformed_headers";
}

std::optional<std::uint64_t> parse_request_counter(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const std::string& read_hub_instance_id(const sync_server::SyncAppState& state) { return state.store->boot_nonce(); }

http::Response refuse_request(RefusalCause cause, const std::string& hub_instance_id,
                              const sync_server::SyncAppState& state) {
  log_auth_warn(kDeviceAuthLogTarget, nlohmann::ordered_json{{"context", "device_auth_refusal"},
                                                             {"cause", refusal_cause_text(cause)},
                                                             {"hubInstanceId", hub_instance_id}});
  state.refusals->fetch_add(1);
  nlohmann::json body = {{"error", "unauthorized"},
                         {"hubInstanceId", hub_instance_id},
                         {"requestEpoch", read_request_epoch(*state.replay_guard)}};
  if (cause == RefusalCause::NoClinicPassword) body["hostKeyless"] = true;
  return http::Response::json(401, body.dump());  // members in ascending key order
}

awaitable<http::Response> device_auth_middleware(std::shared_ptr<const sync_server::SyncAppState> shared,
                                                 http::Request& request, const http::Handler& next) {
  const sync_server::SyncAppState& state = *shared;
  // 1-2. Hub instance id and clinic verifying key.
  const std::string& hub_instance_id = read_hub_instance_id(state);
  const std::optional<VerifyingKey> clinic_key = sync_server::read_clinic_verifying_key(*state.clinic_keys);
  if (!clinic_key) co_return refuse_request(RefusalCause::NoClinicPassword, hub_instance_id, state);

  // 3-4. Method and target as received.
  const std::string_view path = request.path();
  std::string path_and_query(path);
  if (const auto query = request.query()) {
    path_and_query += '?';
    path_and_query += *query;
  }

  // 5. All five headers present before any is examined.
  const SignedHeaders found = find_signed_headers(request.headers);
  const auto cert_text = visible_header_value(found.cert);
  const auto counter_text = visible_header_value(found.counter);
  const auto sig_text = visible_header_value(found.sig);
  const auto session = visible_header_value(found.session);
  const auto epoch = visible_header_value(found.epoch);
  if (!cert_text || !counter_text || !sig_text || !session || !epoch) {
    co_return refuse_request(RefusalCause::MissingHeaders, hub_instance_id, state);
  }

  // 6-9. Their forms. The certificate is read where its hex is decoded to.
  CertBytes cert_bytes;
  std::optional<DeviceCertView> cert;
  if (cert_text->size() % 2 == 0) {
    const std::span<std::uint8_t> bytes = cert_bytes.take(cert_text->size() / 2);
    if (hex_decode_into(*cert_text, bytes)) cert = read_device_cert(bytes);
  }
  if (!cert) co_return refuse_request(RefusalCause::MalformedHeaders, hub_instance_id, state);
  const std::optional<std::uint64_t> counter = parse_request_counter(*counter_text);
  if (!counter) co_return refuse_request(RefusalCause::MalformedHeaders, hub_instance_id, state);
  if (!valid_session_or_epoch(*session) || !valid_session_or_epoch(*epoch)) {
    co_return refuse_request(RefusalCause::MalformedHeaders, hub_instance_id, state);
  }
  crypto::Ed25519Signature signature{};
  if (!hex_decode_into(*sig_text, signature)) {
    co_return refuse_request(RefusalCause::MalformedHeaders, hub_instance_id, state);
  }

  // 10-11. The certificate, then its key as a curve point.
  auto checked = check_certificate(*clinic_key, *cert, state.clinic_id);
  if (const auto* cause = std::get_if<RefusalCause>(&checked)) co_return refuse_request(*cause, hub_instance_id, state);
  VerifiedCert& verified_cert = std::get<VerifiedCert>(checked);
  const VerifyingKey device_key = verified_cert.device_key;

  // 12. The whole body, within the bytes the hub holds of bodies not yet verified (busy: 503
  // before a byte of it is read).
  auto unverified = state.unverified_bodies->reserve(request.remote_address,
                                                     sync_server::unverified_body_bytes(request, kMaxVerifiedRequestBody));
  if (!unverified) co_return sync_server::unverified_body_busy_reply();
  // A body already at hand (a GET has none) is taken without a coroutine of its own. Not a
  // conditional expression around the co_await: GCC 12 frees its temporaries wrongly there.
  http::BodyRead body;
  if (std::optional<http::BodyRead> at_hand = request.read_body_now(kMaxVerifiedRequestBody)) {
    body = std::move(*at_hand);
  } else {
    body = co_await request.read_body(kMaxVerifiedRequestBody);
  }
  if (!body.ok()) co_return refuse_request(RefusalCause::MalformedHeaders, hub_instance_id, state);

  // 13. The request signature over transcript v3.
  const crypto::Bytes transcript = request_transcript(request.method, path_and_query, body_digest(request.body()),
                                                      hub_instance_id, *session, *epoch, *counter);
  if (!device_key.verify_strict(transcript, signature)) {
    co_return refuse_request(RefusalCause::BadRequestSignature, hub_instance_id, state);
  }
  unverified->release();  // a device of the clinic sent it

  // 14. Counter and epoch.
  switch (check_replay(*state.replay_guard, verified_cert.device_id, hub_instance_id, *session, *epoch, *counter)) {
    case ReplayCheck::Ok: break;
    case ReplayCheck::ReplayedCounter:
      co_return refuse_request(RefusalCause::ReplayedCounter, hub_instance_id, state);
    case ReplayCheck::StaleEpoch:
      co_return refuse_request(RefusalCause::StaleEpoch, hub_instance_id, state);
  }

  // 15. On to the handler with the verified device and the body it was checked with.
  state.store->note_verified_device(verified_cert.device_id);
  request.extensions.insert(VerifiedDevice{std::move(verified_cert.device_id)});
  http::Response response = co_await next(request);

  // Response phase: change streams pass unbuffered and unsigned.
  if (is_stream_path(path)) co_return response;
  co_return sign_reply(std::move(response), request, state, signature);
}

http::Middleware make_device_auth_layer(sync_server::SyncAppState state) {
  // One record for every request: a request holds it by a counted handle, not a copy of its own.
  return [shared = std::make_shared<const sync_server::SyncAppState>(std::move(state))](http::Request& request,
                                                                                        const http::Handler& next) {
    return device_auth_middleware(shared, request, next);
  };
}

Result<VerifiedDevice> extract_verified_device(const http::Request& request) {
  if (const VerifiedDevice* device = request.extensions.get<VerifiedDevice>()) return *device;
  return make_error("Missing request extension: VerifiedDevice (the request did not pass the verification layer)");
}

http::Response missing_verified_device_reply(const std::string& text) { return http::Response::text(500, text); }

}  // namespace morvid::device_auth
