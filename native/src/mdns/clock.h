// Discovery's wall clock: Unix time in whole seconds (heartbeats, staleness, window starts,
// burst times). A clock set before 1970 reads 0. Callers that must be testable take a UnixClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace morvid::mdns {

using UnixClock = std::function<std::uint64_t()>;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

}  // namespace morvid::mdns
