/*
 * Derives the clinic's signing keys from its password and keeps them in a slot that requests read
 * while the hub runs. install_clinic_keys fills or replaces the slot under its write lock, then
 * updates discovery under discovery's own lock; the two locks are never held together here. The
 * readers return copies, which stay usable after the slot changes but may then belong to the
 * earlier keys.
 */
#include "sync_server/clinic_keys.h"

#include <mutex>
#include <shared_mutex>

#include "common/random.h"
#include "common/white_space.h"
#include "mdns/advertise.h"

namespace morvid::sync_server {

std::string generate_boot_nonce() { return random_id_hex(); }

DerivedClinicKeys derive_clinic_keys(std::optional<std::string_view> password) {
  DerivedClinicKeys out;
  // Blankness is only a test: a password such as " abc " is derived with its spaces.
  if (!password || is_blank(*password)) return out;
  out.password = SecretBytes(*password);
  device_auth::SigningKey key = device_auth::derive_clinic_signing_key(out.password.view());
  // Taken before the signing key is moved into the pair below.
  const device_auth::VerifyingKey verifying = key.verifying_key();
  out.keys.emplace(ClinicKeys{verifying, std::move(key)});
  return out;
}

std::string_view install_outcome_text(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::Populated: return "populated";
    case InstallOutcome::Noop: return "noop";
    case InstallOutcome::Restarted: return "restarted";
  }
  return "noop";
}

InstallOutcome install_clinic_keys(ClinicKeysSlot& slot, std::atomic<std::uint64_t>& key_generation,
                                   std::optional<std::string_view> password, mdns::MdnsLock& discovery) {
  DerivedClinicKeys derived = derive_clinic_keys(password);
  if (!derived.keys) return InstallOutcome::Noop;
  InstallOutcome outcome;
  {
    std::unique_lock lock(slot.mutex);
    if (!slot.keys) {
      slot.keys = std::move(derived.keys);
      outcome = InstallOutcome::Populated;
    } else if (slot.keys->verifying_key == derived.keys->verifying_key) {
      return InstallOutcome::Noop;  // the new copy is wiped as it goes
    } else {
      // Raised before the write lock is released, so whoever reads the new keys under the read
      // lock also finds the new generation.
      key_generation.fetch_add(1);
      slot.keys = std::move(derived.keys);  // the old seed is wiped as it is replaced
      outcome = InstallOutcome::Restarted;
    }
  }
  std::string clinic_id;
  std::string device_id;
  std::uint16_t port = 0;
  {
    // The values are copied out so that advertise_hub, which is given the lock object itself, runs
    // with the mutex free.
    std::lock_guard lock(discovery.mutex);
    discovery.value.keyless->store(false);
    clinic_id = discovery.value.clinic_id;
    device_id = discovery.value.device_id;
    port = discovery.value.port;
  }
  if (!clinic_id.empty() && !device_id.empty() && port != 0) {
    (void)mdns::advertise_hub(discovery, port, clinic_id, true, device_id, true);
  }
  return outcome;
}

std::optional<device_auth::VerifyingKey> read_clinic_verifying_key(const ClinicKeysSlot& slot) {
  std::shared_lock lock(slot.mutex);
  if (!slot.keys) return std::nullopt;
  return slot.keys->verifying_key;
}

std::optional<device_auth::SigningKey> read_clinic_signing_key(const ClinicKeysSlot& slot) {
  std::shared_lock lock(slot.mutex);
  if (!slot.keys) return std::nullopt;
  return slot.keys->signing_key;
}

bool has_clinic_keys(const ClinicKeysSlot& slot) {
  std::shared_lock lock(slot.mutex);
  return slot.keys.has_value();
}

}  // namespace morvid::sync_server
