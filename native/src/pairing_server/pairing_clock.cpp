/*
 * Hands out the monotonic time, or a test's replacement for it; the replacement runs under the
 * mutex, so it must not call either function here.
 */
#include "pairing_server/pairing_clock.h"

#include <mutex>

namespace morvid::pairing_server {

namespace {
std::mutex g_clock_mutex;
std::function<PairingInstant()> g_clock;
}  // namespace

PairingInstant pairing_now() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return PairingClock::now();
}

void set_pairing_clock_for_tests(std::function<PairingInstant()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace morvid::pairing_server
