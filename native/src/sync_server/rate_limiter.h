// The hub's rate limiters: the generic cell rate algorithm on the monotonic clock. A quota of
// burst B and one cell per T lets B requests through at once and then one more every T.
// GcraLimiter is one budget shared by every caller of its route (one lock-free atomic);
// KeyedGcraLimiter keeps one such budget per key (a verified device, a source address), so that
// one caller at its limit never spends another's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvid::sync_server {

namespace gcra {
// One step of the algorithm on a theoretical arrival time: the next one when a cell is free now.
inline bool next_arrival(std::uint64_t tat, std::uint64_t now, std::uint64_t period, std::uint64_t tolerance,
                         std::uint64_t& next) {
  const std::uint64_t start = tat > now ? tat : now;
  next = start + period;
  return next - now <= tolerance;
}
}  // namespace gcra

class GcraLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  GcraLimiter(std::chrono::nanoseconds cell_period, std::uint32_t burst)
      : period_ns_(static_cast<std::uint64_t>(cell_period.count())),
        tolerance_ns_(period_ns_ * burst),
        origin_(Clock::now()) {}

  // Takes one cell when one is free.
  bool try_acquire() { return try_acquire_at(Clock::now()); }

  // The same at a given instant (tests step the clock).
  bool try_acquire_at(Clock::time_point now_tp) {
    const std::uint64_t now = since_origin(now_tp);
    std::uint64_t tat = tat_.load(std::memory_order_relaxed);
    while (true) {
      std::uint64_t next = 0;
      if (!gcra::next_arrival(tat, now, period_ns_, tolerance_ns_, next)) return false;
      if (tat_.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return true;
    }
  }

 private:
  std::uint64_t since_origin(Clock::time_point tp) const {
    if (tp <= origin_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(tp - origin_).count());
  }

  const std::uint64_t period_ns_;
  const std::uint64_t tolerance_ns_;
  const Clock::time_point origin_;
  std::atomic<std::uint64_t> tat_{0};  // theoretical arrival time, ns since origin_
};

// One GCRA budget per key. A key whose budget is whole again (its arrival time has passed) is
// the same as a key never seen, so such entries are let go when the table is full; when every
// held key is still spending, newcomers share one overflow budget until room comes back.
class KeyedGcraLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  KeyedGcraLimiter(std::chrono::nanoseconds cell_period, std::uint32_t burst, std::size_t max_keys = 4096)
      : period_ns_(static_cast<std::uint64_t>(cell_period.count())),
        tolerance_ns_(period_ns_ * burst),
        max_keys_(max_keys),
        origin_(Clock::now()) {}

  bool try_acquire(std::string_view key) { return try_acquire_at(key, Clock::now()); }
  bool try_acquire_at(std::string_view key, Clock::time_point now_tp);
  // Keys held now (tests).
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tats_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  const std::uint64_t period_ns_;
  const std::uint64_t tolerance_ns_;
  const std::size_t max_keys_;
  const Clock::time_point origin_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> tats_;  // under mutex_
  std::uint64_t overflow_tat_ = 0;                                             // under mutex_
};

inline bool KeyedGcraLimiter::try_acquire_at(std::string_view key, Clock::time_point now_tp) {
  const std::uint64_t now =
      now_tp <= origin_ ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp - origin_).count());
  std::lock_guard lock(mutex_);
  auto it = tats_.find(key);
  if (it == tats_.end()) {
    if (tats_.size() >= max_keys_) std::erase_if(tats_, [now](const auto& entry) { return entry.second <= now; });
    if (tats_.size() >= max_keys_) {
      std::uint64_t next = 0;
      if (!gcra::next_arrival(overflow_tat_, now, period_ns_, tolerance_ns_, next)) return false;
      overflow_tat_ = next;
      return true;
    }
    it = tats_.emplace(std::string(key), 0).first;
  }
  std::uint64_t next = 0;
  if (!gcra::next_arrival(it->second, now, period_ns_, tolerance_ns_, next)) return false;
  it->second = next;
  return true;
}

}  // namespace morvid::sync_server
