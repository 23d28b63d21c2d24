// Pairing records registered at start-up: PairingState (one byte), the host's sessions
// (PairingInner) and the joining device's sessions (JoinerInner). Both maps live for the whole
// run, behind one lock each; callers lock them for one step at a time and never across a wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/secret_bytes.h"
#include "pairing_server/pairing_clock.h"
#include "pairing_server/spake2.h"
#include "shell/state_registry.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::pairing_server {

struct PairingState {
  std::uint8_t value = 0;
};

// A host session answers for 60 s after POST /pair/start; it counts as expired from the instant
// the clock reads expires_at.
inline constexpr std::chrono::seconds kHostSessionLifetime{60};
// Bounds on what joining devices can make the host keep: live sessions at once (then 429),
// the stored name and message lengths, and how long an expired session is still remembered.
inline constexpr std::size_t kMaxLiveHostSessions = 256;
// Live sessions opened from one source address: one address cannot fill the host's list (or
// spend the pair-start budget) so that other joining devices no longer get through.
inline constexpr std::size_t kMaxLiveSessionsPerAddress = 4;
inline constexpr std::size_t kDeviceNameCap = 256;
inline constexpr std::size_t kStoredMsgACap = 34;
inline constexpr std::chrono::minutes kExpiredSessionRetention{10};

struct HostPairingSession {
  std::optional<Spake2State> spake2;       // taken by the first POST /pair/prove that finds the session
  std::optional<SecretBytes> session_key;  // finished at a proof that checked, taken by the confirm
  std::vector<std::uint8_t> msg_a;         // the joiner's SPAKE2 message as sent (first 34 bytes)
  std::string device_id;
  std::string device_name;
  PairingInstant expires_at;
  std::array<std::uint8_t, 32> device_pubkey{};
  bool proven = false;         // the joiner's key proof checked: the host may now be asked
  bool refused_proof = false;  // a proof that did not check (a wrong PIN): the session is over
  bool approved = false;
  bool denied = false;
  std::string source_address;  // where POST /pair/start came from; empty when not over the network

  bool expired_at(PairingInstant now) const { return now >= expires_at; }
  // Still able to become a pairing: neither lapsed nor refused its proof.
  bool live_at(PairingInstant now) const { return !expired_at(now) && !refused_proof; }
};

struct PairingInner {
  // Keyed by session id, compared byte for byte.
  std::unordered_map<std::string, HostPairingSession> sessions;
};

struct JoinerSession {
  std::optional<Spake2State> spake2;       // started, until pairing_derive_session takes it
  std::optional<SecretBytes> session_key;  // derived, until pairing_decrypt_key takes it
};

struct JoinerInner {
  // Keyed by session token, compared byte for byte.
  std::unordered_map<std::string, JoinerSession> sessions;
};

using PairingInnerHandle = std::shared_ptr<shell::Locked<PairingInner>>;
using JoinerInnerHandle = std::shared_ptr<shell::Locked<JoinerInner>>;

// The managed records' shared handles. They neither lock nor touch the record.
PairingInnerHandle pairing_inner_state(shell::AppHandle& app);
JoinerInnerHandle joiner_inner_state(shell::AppHandle& app);

// "session <id> not found", the id exactly as received: the commands' answer for an unknown id.
std::string session_not_found_text(std::string_view id);

// Under the PairingInner lock: forgets sessions that expired more than 10 minutes ago, and counts
// those still live (a session that refused its proof no longer is).
std::size_t reclaim_and_count_live(PairingInner& inner, PairingInstant now);

// Under the PairingInner lock: the sessions opened from source_address that have not expired,
// those that refused their proof included (each is one guess at the PIN).
std::size_t count_live_from(const PairingInner& inner, std::string_view source_address, PairingInstant now);

}  // namespace morvid::pairing_server
