#include "pairing_server/pair_routes.h"

#include <mutex>

#include "common/hex.h"
#include "common/random.h"
#include "pairing_server/handover.h"
#include "pairing_server/joiner_certificate.h"
#include "pairing_server/key_proof.h"
#include "pairing_server/pairing_log.h"
#include "shell/app_handle.h"

namespace morvid::pairing_server {

using nlohmann::json;

namespace {

// The event's record: its members in the record's order.
void emit_session_event(const PairingRouteState& state, std::string_view event, std::string_view session_id,
                        std::string_view device_name, std::string_view device_id) {
  if (state.app == nullptr) return;
  nlohmann::ordered_json payload = {{"session_id", std::string(session_id)},
                                    {"device_name", std::string(device_name)},
                                    {"device_id", std::string(device_id)}};
  Status emitted = state.app->emit(std::string(event), payload);
  if (!emitted) log_pairing_emit_error(emitted.error());
}

std::span<const std::uint8_t> bytes_of(const SecretBytes& key) { return {key.data(), key.size()}; }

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

  // Every start counts as the address's attempt, refused or not: an address that keeps trying
  // (or has opened a session) is no longer new, and only a new one may use the budget and the
  // part of the live session cap kept for newcomers.
  const bool networked = !source_address.empty();
  const PairingInstant arrived = pairing_now();
  const bool fresh = networked && state.admission->note_attempt(source_address, arrived);

  // An address that holds its share of live sessions is refused before it can spend a cell of
  // the budget that every joining device shares.
  const auto address_full = [&](const PairingInner& inner, PairingInstant now) {
    return networked && count_live_from(inner, source_address, now) >= state.live_sessions_per_address;
  };
  {
    std::lock_guard lock(state.pairing->mutex);
    if (address_full(state.pairing->value, arrived)) return refuse(429, "rate limited");
  }
  if (networked && !state.admission->admit_address(source_address, arrived)) return refuse(429, "rate limited");
  if (!(fresh && state.admission->admit_fresh(arrived)) && !state.admit_start()) return refuse(429, "rate limited");
  // The live sessions this start may add to: the whole cap for a new address, less the share
  // kept for new ones for an address seen in the last minute.
  const std::size_t live_cap = (fresh || !networked) ? kMaxLiveHostSessions : kMaxLiveHostSessions - kFreshSessionShare;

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
    if (reclaim_and_count_live(inner, now) >= live_cap) return refuse(429, "rate limited");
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
  if (networked) state.admission->note_admitted(source_address);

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
  body["denied"] = session.denied || session.refused_proof || expired;
  body["expired"] = expired;
  return PairRouteAnswer{200, std::move(body)};
}

PairRouteAnswer pair_prove(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                           const sync_server::PairProveRequest& request) {
  if (!clinic_matches(state, clinic_header)) return clinic_refusal();

  const std::string& id = request.session_id;
  std::optional<Spake2State> taken;
  std::vector<std::uint8_t> msg_a;
  {
    std::lock_guard lock(state.pairing->mutex);
    auto it = state.pairing->value.sessions.find(id);
    if (it == state.pairing->value.sessions.end()) return refuse(404, "session not found");
    HostPairingSession& session = it->second;
    if (session.expired_at(pairing_now())) return refuse(403, "session expired");
    if (session.denied) return refuse(403, "session denied");
    if (session.proven) {
      // A proof sent again (its answer was lost) is answered as the first was.
      if (session.session_key && key_proof_matches(bytes_of(*session.session_key), id, request.proof)) {
        return PairRouteAnswer{200, json{{"proven", true}}};
      }
      return refuse(410, "session already consumed");
    }
    // One proof a session: the state is taken before anything else, so a second proof (another
    // guess at the PIN) finds none.
    if (!session.spake2) return refuse(410, "session already consumed");
    taken = std::move(session.spake2);
    session.spake2.reset();
    msg_a = session.msg_a;
  }

  Result<SecretBytes> key = spake2_finish(std::move(*taken), msg_a);
  const bool checks = key && key_proof_matches(bytes_of(*key), id, request.proof);

  std::string device_name;
  std::string device_id;
  {
    std::lock_guard lock(state.pairing->mutex);
    auto it = state.pairing->value.sessions.find(id);
    if (it == state.pairing->value.sessions.end()) return refuse(404, "session not found");
    HostPairingSession& session = it->second;
    if (!checks) {
      session.refused_proof = true;
    } else {
      session.proven = true;
      session.session_key = std::move(*key);
      device_name = session.device_name;
      device_id = session.device_id;
    }
  }
  if (!key) {
    log_pairing_refusal("proof_refused", "session_id", id);
    return refuse(400, "SPAKE2 finish failed");
  }
  if (!checks) {
    log_pairing_refusal("proof_refused", "session_id", id);
    return refuse(403, "pin mismatch");
  }
  log_pairing_success("session_proven", "session_id", id);
  // Only now is the host's user asked: the joining device knows the PIN the hub shows.
  emit_session_event(state, "pairing-request", id, device_name, device_id);
  return PairRouteAnswer{200, json{{"proven", true}}};
}

PairRouteAnswer pair_confirm(const PairingRouteState& state, std::optional<std::string_view> clinic_header,
                             std::string_view session_id) {
  if (!clinic_matches(state, clinic_header)) return clinic_refusal();

  const std::string id(session_id);
  std::optional<SecretBytes> key;
  std::string device_id;
  std::string device_name;
  std::array<std::uint8_t, 32> device_pubkey{};
  {
    std::lock_guard lock(state.pairing->mutex);
    auto it = state.pairing->value.sessions.find(id);
    if (it == state.pairing->value.sessions.end()) return refuse(404, "session not found");
    HostPairingSession& session = it->second;
    const bool expired = session.expired_at(pairing_now());
    // A confirm that came too early, or for a session whose proof never checked, leaves the
    // session as it is.
    if (!(session.approved && !session.denied && !expired && session.proven)) {
      return refuse(403, "not approved or session expired");
    }
    // Taken under the lock, so two confirms of one session never both get the key.
    key = std::move(session.session_key);
    session.session_key.reset();
    device_id = session.device_id;
    device_name = session.device_name;
    device_pubkey = session.device_pubkey;
  }
  if (!key) return refuse(410, "session already consumed");
  if (key->size() < kSealKeySize) return refuse(500, "session key too short");

  const std::string certificate =
      issue_joiner_certificate(state.db_password.view(), state.clinic_id, device_id, device_pubkey);
  Result<std::string> blob = seal_host_handover(bytes_of(*key), HostHandover{certificate, state.db_password});
  if (!blob) return refuse(500, "encryption failed");
  // The device now holds the clinic's password and its certificate: the host's roster may list it.
  emit_session_event(state, "pairing-joined", id, device_name, device_id);
  return PairRouteAnswer{200, write_encrypted_key_reply(*blob)};
}

}  // namespace morvid::pairing_server
