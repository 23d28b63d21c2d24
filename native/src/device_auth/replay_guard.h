// The hub's replay guard: per (device, hub instance) up to four client sessions, each with a
// window of the 1024 counters below its highest; and the hub's request epoch, which a new client
// session must present and which rotates on every registration.
//
// A new session may present any of the 64 most recent epochs, so that the clients that all read
// one epoch at the same moment (every device reconnecting after a hub start) register one after
// another instead of all but two being refused. Each of those epochs remembers the sessions it
// registered and admits none of them twice: a session's replayed first request, once its window
// has been evicted, stays refused as it was when only two epochs were accepted (the four newer
// sessions its eviction takes rotate the epoch past that pair).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace morvid::device_auth {

inline constexpr std::uint64_t kReplayWindow = 1024;
inline constexpr std::size_t kMaxSessionsPerDevice = 4;
// The current epoch and the 63 before it.
inline constexpr std::size_t kEpochWindow = 64;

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

  // Read-only views for the hub's status and for tests. The previous epoch is the one that was
  // current before the last rotation.
  std::optional<std::string> previous_epoch() const;
  std::size_t accepted_epoch_count() const;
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
  using DeviceKeyView = std::pair<std::string_view, std::string_view>;
  // Orders keys and views alike, so that a look-up makes no copies.
  struct DeviceKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return DeviceKeyView(a.first, a.second) < DeviceKeyView(b.first, b.second);
    }
  };

  const DeviceReplayState* find(std::string_view device_id, std::string_view hub_instance_id) const;

  // One accepted epoch and the sessions it registered: (device id, hub instance id, session).
  struct AcceptedEpoch {
    std::string epoch;
    std::set<std::tuple<std::string, std::string, std::string>, std::less<>> registered;
  };

  mutable std::mutex mutex_;
  std::deque<AcceptedEpoch> epochs_;  // the current epoch first
  std::map<DeviceKey, DeviceReplayState, DeviceKeyLess> device_states_;
};

inline ReplayCheck check_replay(ReplayGuard& guard, std::string_view device_id, std::string_view hub_instance_id,
                                std::string_view session, std::string_view epoch, std::uint64_t counter) {
  return guard.check_replay(device_id, hub_instance_id, session, epoch, counter);
}
inline std::string read_request_epoch(const ReplayGuard& guard) { return guard.read_request_epoch(); }

}  // namespace morvid::device_auth
