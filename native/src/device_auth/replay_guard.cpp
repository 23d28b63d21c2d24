/*
 * Decides whether a signed request is fresh, by its counter for a session it knows and by its
 * epoch for one it does not. Registering a session rotates the epoch and may evict the device's
 * oldest session, which must then register again under an epoch that has not admitted it before.
 * The middleware calls the check only after verifying the request signature; this order matters
 * because an accepted counter is used up at once. The check and the read-only views all run under
 * mutex_.
 */
#include "device_auth/replay_guard.h"

#include "common/random.h"

namespace morvid::device_auth {

namespace {

// m - 1024, saturating at 0.
std::uint64_t floor_of(std::uint64_t m) { return m >= kReplayWindow ? m - kReplayWindow : 0; }

}  // namespace

std::string generate_request_epoch() { return random_id_hex(); }

ReplayGuard::ReplayGuard() : ReplayGuard(generate_request_epoch()) {}

ReplayGuard::ReplayGuard(std::string first_epoch) { epochs_.push_front(AcceptedEpoch{std::move(first_epoch), {}}); }

ReplayCheck ReplayGuard::check_replay(std::string_view device_id, std::string_view hub_instance_id,
                                      std::string_view session, std::string_view epoch, std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  // 2. The device's entry stays even when this check ends in a refusal.
  auto entry = device_states_.find(DeviceKeyView(device_id, hub_instance_id));
  if (entry == device_states_.end()) {
    entry = device_states_.emplace(DeviceKey(device_id, hub_instance_id), DeviceReplayState{}).first;
  }
  DeviceReplayState& state = entry->second;

  // 3-4. A known session is judged by its counter alone.
  if (auto it = state.windows.find(session); it != state.windows.end()) {
    CounterWindow& w = it->second;
    // With max 5000 the floor is 3976: 3976 is refused and 3977 is accepted once. Up to max 1024
    // the floor is 0, so a known session's counter 0 is refused.
    if (counter <= floor_of(w.max)) return ReplayCheck::ReplayedCounter;
    // The insert both tests for a duplicate and records the counter, so late arrivals above the
    // floor pass once, in any order.
    if (!w.seen.insert(counter).second) return ReplayCheck::ReplayedCounter;
    if (counter > w.max) {
      w.max = counter;
      const std::uint64_t floor = floor_of(w.max);
      // Counters at or below the new floor fail the first test anyway, so they can be forgotten,
      // which keeps seen to at most 1024 entries.
      w.seen.erase(w.seen.begin(), w.seen.upper_bound(floor));
    }
    return ReplayCheck::Ok;
  }

  // 1 and 5. A new session: it must present one of the recent epochs, and one that has not
  // registered this session before.
  AcceptedEpoch* presented = nullptr;
  for (AcceptedEpoch& accepted : epochs_) {
    if (accepted.epoch == epoch) presented = &accepted;
  }
  const auto registration = std::make_tuple(std::string(device_id), std::string(hub_instance_id), std::string(session));
  if (presented == nullptr || presented->registered.count(registration) > 0) return ReplayCheck::StaleEpoch;
  // The session registered first goes, however recently it was used; sessions and windows must
  // change together.
  if (state.sessions.size() >= kMaxSessionsPerDevice) {
    state.windows.erase(state.sessions.front());
    state.sessions.pop_front();
  }
  CounterWindow w;
  w.seen.insert(counter);
  w.max = counter;
  state.windows.emplace(std::string(session), std::move(w));
  state.sessions.emplace_back(session);
  // Must precede the rotation, which may drop the very epoch presented points to.
  presented->registered.insert(registration);
  // Rotate: a new current epoch; the oldest of the window is no longer accepted.
  epochs_.push_front(AcceptedEpoch{generate_request_epoch(), {}});
  while (epochs_.size() > kEpochWindow) epochs_.pop_back();
  return ReplayCheck::Ok;
}

std::string ReplayGuard::read_request_epoch() const {
  std::lock_guard lock(mutex_);
  return epochs_.front().epoch;
}

std::optional<std::string> ReplayGuard::previous_epoch() const {
  std::lock_guard lock(mutex_);
  if (epochs_.size() < 2) return std::nullopt;
  return epochs_[1].epoch;
}

std::size_t ReplayGuard::accepted_epoch_count() const {
  std::lock_guard lock(mutex_);
  return epochs_.size();
}

// Takes no lock: callers hold mutex_, which is not recursive, and must finish with the pointer
// before releasing it.
const ReplayGuard::DeviceReplayState* ReplayGuard::find(std::string_view device_id,
                                                        std::string_view hub_instance_id) const {
  auto it = device_states_.find(DeviceKeyView(device_id, hub_instance_id));
  return it == device_states_.end() ? nullptr : &it->second;
}

// True also for a device whose only request was refused with StaleEpoch, as check_replay adds the
// entry first.
bool ReplayGuard::has_device(std::string_view device_id, std::string_view hub_instance_id) const {
  std::lock_guard lock(mutex_);
  return find(device_id, hub_instance_id) != nullptr;
}

std::vector<std::string> ReplayGuard::sessions(std::string_view device_id, std::string_view hub_instance_id) const {
  std::lock_guard lock(mutex_);
  const DeviceReplayState* s = find(device_id, hub_instance_id);
  if (!s) return {};
  return {s->sessions.begin(), s->sessions.end()};
}

std::optional<std::uint64_t> ReplayGuard::window_max(std::string_view device_id, std::string_view hub_instance_id,
                                                     std::string_view session) const {
  std::lock_guard lock(mutex_);
  const DeviceReplayState* s = find(device_id, hub_instance_id);
  if (!s) return std::nullopt;
  auto it = s->windows.find(session);
  if (it == s->windows.end()) return std::nullopt;
  return it->second.max;
}

}  // namespace morvid::device_auth
