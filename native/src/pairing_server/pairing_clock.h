// The monotonic clock that pairing lifetimes are measured on (never the wall clock). Tests
// replace it to step over the 60 s session lifetime without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace morvid::pairing_server {

using PairingClock = std::chrono::steady_clock;
using PairingInstant = PairingClock::time_point;

PairingInstant pairing_now();

// An empty function restores the real clock.
void set_pairing_clock_for_tests(std::function<PairingInstant()> clock);

}  // namespace morvid::pairing_server
