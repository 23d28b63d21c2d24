#include "pairing_server/pair_routes.h"

#include <mutex>

#include "common/hex.h"
#include "common/random.h"
#include "pairing_server/handover.h"
#include "pairing_server/joiner_certificate.h"
#include "pairing_server/pairing_log.h"
#include "shell/app_handle.h"

namespace morvid::pairing_server {

using nlohmann::json;

namespace {

PairRouteAnswer refuse(unsigned status, std::string_view error) {
  return PairRouteAnswer{status, json{{"error", std::string(error)}}};
}

PairRouteAnswer clinic_refusal() { return PairRouteAnswer{403, json(nullptr)}; }

bool clinic_matches(const PairingRouteState& state, std::optional<std::string_view> header) {
  return header.has_value() && *header == state.clinic_id;
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// The first cap bytes, cut back to a character boundary.
std::string capped_text(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

PairRouteAnswer pair_start(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                           const sync_server::PairStartRequest& request, std::string_view source_address) {
  if (!clinic_matches(state, clinic_header)) return clinic_refusal();
  if (!valid_device_id(request.device_id)) return refuse(400, "invalid device_id");

  std::optional<std::vector<std::uint8_t>> pubkey;
  if (request.device_pubkey) pubkey = hex_decode(*request.device_pubkey);
  if (!pubkey || pubkey->size() != 32) return refuse(400, "invalid device_pubkey");

  // An address that holds its share of live sessions is refused before it can spend a cell of
  // the budget that every joining device shares.
  const auto address_full = [&](const PairingInner& inner, PairingInstant now) {
    return !source_address.empty() &&
           count_live_from(inner, source_address, now) >= state.live_sessions_per_address;
  };
  {
    std::lock_guard lock(state.pairing->mutex);
    if (address_full(state.pairing->value, pairing_now())) return refuse(429, "rate limited");
  }

  if (!state.admit_start()) return refuse(429, "rate limited");

  std::optional<std::vector<std::uint8_t>> msg_a = hex_decode(request.msg_a);
  if (!msg_a) return refuse(400, "invalid msg_a encoding");
  // Anything past 34 bytes cannot change the finish's answer (a wrong length stays wrong).
  if (msg_a->size() > kStoredMsgACap) msg_a->resize(kStoredMsgACap);

  const std::string pin = state.current_pin();
  Spake2Start start = spake2_start(pin);
  const std::string session_id = random_id_hex();
  const std::string device_name = capped_text(request.device_name, kDeviceNameCap);

  {
    std::lock_guard lock(state.pairing->mutex);
    const PairingInstant now = pairing_now();
    PairingInner& inner = state.pairing->value;
    if (reclaim_and_count_live(inner, now) >= kMaxLiveHostSessions) return refuse(429, "rate limited");
    if (address_full(inner, now)) return refuse(429, "rate limited");
    HostPairingSession session;
    session.source_address = std::string(source_address);
    session.spake2.emplace(std::move(start.state));
    session.msg_a = std::move(*msg_a);
    session.device_id = request.device_id;
    session.device_name = device_name;
    session.expires_at = now + kHostSessionLifetime;
    std::copy(pubkey->begin(), pubkey->end(), session.device_pubkey.begin());
    inner.sessions.insert_or_assign(session_id, std::move(session));
  }

  if (state.app != nullptr) {
    // A record: its members in the record's order.
    nlohmann::ordered_json payload = {
        {"session_id", session_id}, {"device_name", device_name}, {"device_id", request.device_id}};
    Status emitted = state.app->emit("pairing-request", payload);
    if (!emitted) log_pairing_emit_error(emitted.error());
  }

  json body = json::object();
  body["msg_b"] = hex_encode(start.message);
  body["session_id"] = session_id;
  return PairRouteAnswer{200, std::move(body)};
}

PairRouteAnswer pair_status(const PairingRouteState& state, std::string_view session_id) {
  std::lock_guard lock(state.pairing->mutex);
  auto it = state.pairing->value.sessions.find(std::string(session_id));
  if (it == state.pairing->value.sessions.end()) return refuse(404, "session not found");
  const HostPairingSession& session = it->second;
  const bool expired = session.expired_at(pairing_now());
  json body = json::object();
  body["approved"] = session.approved && !expired;
  body["denied"] = session.denied || expired;
  body["expired"] = expired;
  return PairRouteAnswer{200, std::move(body)};
}

PairRouteAnswer pair_confirm(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                             std::string_view session_id) {
  if (!clinic_matches(state, clinic_header)) return clinic_refusal();

  const std::string id(session_id);
  std::optional<Spake2State> taken;
  std::vector<std::uint8_t> msg_a;
  std::string device_id;
  std::array<std::uint8_t, 32> device_pubkey{};
  bool usable = false;
  {
    std::lock_guard lock(state.pairing->mutex);
    auto it = state.pairing->value.sessions.find(id);
    if (it == state.pairing->value.sessions.end()) return refuse(404, "session not found");
    HostPairingSession& session = it->second;
    const bool expired = session.expired_at(pairing_now());
    // Taken before any check, so two confirms of one session never both get the state.
    taken = std::move(session.spake2);
    session.spake2.reset();
    msg_a = session.msg_a;
    device_id = session.device_id;
    device_pubkey = session.device_pubkey;
    usable = session.approved && !session.denied && !expired;
  }

  if (!usable) {
    if (taken) {
      // A confirm that came too early must not cost the joiner its session.
      std::lock_guard lock(state.pairing->mutex);
      auto it = state.pairing->value.sessions.find(id);
      if (it != state.pairing->value.sessions.end()) it->second.spake2 = std::move(taken);
    }
    return refuse(403, "not approved or session expired");
  }
  if (!taken) return refuse(410, "session already consumed");

  Result<SecretBytes> key = spake2_finish(std::move(*taken), msg_a);
  if (!key) return refuse(400, "SPAKE2 finish failed");
  if (key->size() < kSealKeySize) return refuse(500, "session key too short");

  const std::string certificate =
      issue_joiner_certificate(state.db_password.view(), state.clinic_id, device_id, device_pubkey);
  Result<std::string> blob = seal_host_handover(std::span<const std::uint8_t>(key->data(), key->size()),
                                                HostHandover{certificate, state.db_password});
  if (!blob) return refuse(500, "encryption failed");
  return PairRouteAnswer{200, write_encrypted_key_reply(*blob)};
}

}  // namespace morvid::pairing_server
