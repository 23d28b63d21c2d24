// A pairing clock that moves only when a test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "pairing_server/pairing_clock.h"

namespace morvid::pairing_test {

class ManualClock {
 public:
  ManualClock() : base_(pairing_server::PairingClock::now()) {
    pairing_server::set_pairing_clock_for_tests([this] { return now(); });
  }
  ~ManualClock() { pairing_server::set_pairing_clock_for_tests(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  pairing_server::PairingInstant now() const { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
  // Starts again from the real clock's present, before any other thread reads it.
  void restart() {
    base_ = pairing_server::PairingClock::now();
    offset_ns_ = 0;
  }

 private:
  pairing_server::PairingInstant base_;
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace morvid::pairing_test
