// The hub's identity per start (the boot nonce, its instance id) and its clinic keys: derived from
// the clinic password byte for byte (as every device derives them), none when the password is
// blank (empty once Unicode white space is trimmed), and installed into a running hub when the
// web UI hands the password over later.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret_bytes.h"
#include "mdns/mdns_state.h"
#include "sync_server/hub_state.h"

namespace morvid::sync_server {

// 16 random bytes as 32 lower-case hex characters; once per hub start.
std::string generate_boot_nonce();

struct DerivedClinicKeys {
  SecretBytes password;            // the password as given; empty when there is none or it is blank
  std::optional<ClinicKeys> keys;  // present exactly when the password is not blank
};
DerivedClinicKeys derive_clinic_keys(std::optional<std::string_view> password);

enum class InstallOutcome { Populated, Noop, Restarted };
std::string_view install_outcome_text(InstallOutcome outcome);  // "populated", "noop", "restarted"

// Derives outside every lock; stores under the slot's write lock (populated into an empty slot,
// noop for the same verifying key, restarted with key_generation + 1 for other keys); after
// populated or restarted clears discovery's keyless flag and, when discovery has a clinic id, a
// port and a device id, advertises the hub again as primary and host-capable (outcome ignored).
InstallOutcome install_clinic_keys(ClinicKeysSlot& slot, std::atomic<std::uint64_t>& key_generation,
                                   std::optional<std::string_view> password, mdns::MdnsLock& discovery);

// Copies of the slot's keys, each taken under the read lock; none when the slot is empty.
std::optional<device_auth::VerifyingKey> read_clinic_verifying_key(const ClinicKeysSlot& slot);
std::optional<device_auth::SigningKey> read_clinic_signing_key(const ClinicKeysSlot& slot);
bool has_clinic_keys(const ClinicKeysSlot& slot);
// Lends the clinic signing key to use under the read lock, without a copy of the secret (a signed
// reply needs it on every request); false, use not called, when the slot is empty.
template <class Use>
bool use_clinic_signing_key(const ClinicKeysSlot& slot, Use&& use) {
  std::shared_lock lock(slot.mutex);
  if (!slot.keys) return false;
  std::forward<Use>(use)(std::as_const(slot.keys->signing_key));
  return true;
}

}  // namespace morvid::sync_server
