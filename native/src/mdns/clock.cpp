/*
 * Converts system-clock time points to unsigned Unix seconds; the sign is tested before the cast,
 * which would otherwise wrap.
 */
#include "mdns/clock.h"

namespace morvid::mdns {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace morvid::mdns
