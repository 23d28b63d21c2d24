// The hub's rate limiters: the generic cell rate algorithm on the monotonic clock, one unkeyed
// limiter shared by every caller of its route. A quota of burst B and one cell per T lets B
// requests through at once and then one more every T; the state is one lock-free atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvid::sync_server {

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
      const std::uint64_t start = tat > now ? tat : now;
      const std::uint64_t next = start + period_ns_;
      if (next - now > tolerance_ns_) return false;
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

}  // namespace morvid::sync_server
