// The hub's replay guard: per (device, hub instance) up to four client sessions, each with a
// window of the 1024 counters below its highest; and the hub's request epoch, which a new client
// session must present (current, or the previous one) and which rotates on every registration.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvid::device_auth {

inline constexpr std::uint64_t kReplayWindow = 1024;
inline constexpr std::size_t kMaxSessionsPerDevice = 4;

enum class ReplayCheck { Ok, ReplayedCounter, StaleEpoch };

// 16 random bytes as 32 lower-case hex characters.
std::string generate_request_epoch();

class ReplayGuard {
 public:
  // A new guard: a fresh epoch, no previous epoch, no devices.
  ReplayGuard();
  explicit ReplayGuard(std::string first_epoch);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // The whole check, the epoch rotation included, runs under the guard's one lock.
  ReplayCheck check_replay(std::string_view device_id, std::string_view hub_instance_id, std::string_view session,
                           std::string_view epoch, std::uint64_t counter);
  std::string read_request_epoch() const;

  // Read-only views for the hub's status and for tests.
  std::optional<std::string> previous_epoch() const;
  bool has_device(std::string_view device_id, std::string_view hub_instance_id) const;
  std::vector<std::string> sessions(std::string_view device_id, std::string_view hub_instance_id) const;
  // The highest counter accepted for a session, if the session is known.
  std::optional<std::uint64_t> window_max(std::string_view device_id, std::string_view hub_instance_id,
                                          std::string_view session) const;

 private:
  struct CounterWindow {
    std::set<std::uint64_t> seen;
    std::uint64_t max = 0;
  };
  struct DeviceReplayState {
    std::deque<std::string> sessions;  // oldest first
    std::map<std::string, CounterWindow, std::less<>> windows;
  };
  using DeviceKey = std::pair<std::string, std::string>;  // (device id, hub instance id)

  const DeviceReplayState* find(std::string_view device_id, std::string_view hub_instance_id) const;

  mutable std::mutex mutex_;
  std::string current_epoch_;
  std::optional<std::string> previous_epoch_;
  std::map<DeviceKey, DeviceReplayState> device_states_;
};

inline ReplayCheck check_replay(ReplayGuard& guard, std::string_view device_id, std::string_view hub_instance_id,
                                std::string_view session, std::string_view epoch, std::uint64_t counter) {
  return guard.check_replay(device_id, hub_instance_id, session, epoch, counter);
}
inline std::string read_request_epoch(const ReplayGuard& guard) { return guard.read_request_epoch(); }

}  // namespace morvid::device_auth
