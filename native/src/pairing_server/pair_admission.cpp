#include "pairing_server/pair_admission.h"

namespace morvid::pairing_server {

bool PairStartAdmission::note_attempt(std::string_view address, PairingInstant now) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(std::string(address));
  if (it == seen_.end()) {
    if (seen_.size() >= kRememberedAddresses) {
      std::erase_if(seen_, [now](const auto& entry) { return now >= entry.second.last + kAddressMemory; });
    }
    // A full memory of addresses all seen within the minute: a newcomer counts as seen, so that a
    // flood of new addresses cannot take the kept share by outnumbering the memory.
    if (seen_.size() >= kRememberedAddresses) return false;
    it = seen_.emplace(std::string(address), Seen{now}).first;
  } else if (now >= it->second.last + kAddressMemory) {
    it->second = Seen{now};
  } else if (now < it->second.last + kFreshSpacing) {
    it->second.hasty = true;
  }
  Seen& seen = it->second;
  seen.last = now;
  ++seen.attempts;
  return !seen.admitted && !seen.hasty && seen.attempts <= kFreshAttempts;
}

void PairStartAdmission::note_admitted(std::string_view address) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(std::string(address));
  if (it != seen_.end()) it->second.admitted = true;
}

}  // namespace morvid::pairing_server
