// Who may start a pairing. Limits apply per source address first (its live sessions, then one
// start a second with three at once), so that one address, or a crowd of them, spends only its
// own share; then the budget every joining device shares. A budget of their own and a part of
// the live session cap are kept for new addresses (in the last minute, no session opened from
// there and at most three starts, not in quick succession): under a storm of starts from many
// addresses (each with a wrong PIN, say), a joining device from an address of its own still gets
// its session within its first tries. A storm of addresses each going at a person's pace cannot
// be told from joining devices: they then share the kept budget with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pairing_server/pairing_clock.h"
#include "sync_server/rate_limiter.h"

namespace morvid::pairing_server {

inline constexpr std::chrono::seconds kAddressMemory{60};
inline constexpr std::size_t kRememberedAddresses = 4096;
// Of the live session cap: what addresses that are not new may not take.
inline constexpr std::size_t kFreshSessionShare = 32;
// A new address stays new for this many starts while none is admitted, each at least
// kFreshSpacing after the one before (a person pressing Join again), not for a flood of them.
inline constexpr std::uint32_t kFreshAttempts = 3;
inline constexpr std::chrono::milliseconds kFreshSpacing{500};

struct PairStartLimits {
  std::chrono::nanoseconds address_period = std::chrono::seconds(1);  // each source address
  std::uint32_t address_burst = 3;
  std::chrono::nanoseconds fresh_period = std::chrono::milliseconds(200);  // kept for new addresses
  std::uint32_t fresh_burst = 5;
};

class PairStartAdmission {
 public:
  explicit PairStartAdmission(const PairStartLimits& limits = {})
      : per_address_(limits.address_period, limits.address_burst, kRememberedAddresses),
        fresh_(limits.fresh_period, limits.fresh_burst) {}

  // Notes a start from address at now; true when the address counts as new: none seen from
  // there in the last minute, or at most three, half a second apart or more, none admitted.
  bool note_attempt(std::string_view address, PairingInstant now);
  // The start noted last from address opened a session: the address is no longer new.
  void note_admitted(std::string_view address);
  // One cell of the address's own budget (at now, on the pairing clock).
  bool admit_address(std::string_view address, PairingInstant now) { return per_address_.try_acquire_at(address, now); }
  // One cell of the budget kept for new addresses.
  bool admit_fresh(PairingInstant now) { return fresh_.try_acquire_at(now); }

 private:
  sync_server::KeyedGcraLimiter per_address_;
  sync_server::GcraLimiter fresh_;
  struct Seen {
    PairingInstant last;
    std::uint32_t attempts = 0;  // in the address's current minute
    bool admitted = false;       // one of them opened a session
    bool hasty = false;          // one came less than kFreshSpacing after the one before
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;  // under mutex_
};

}  // namespace morvid::pairing_server
