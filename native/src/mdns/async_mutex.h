// A mutex for coroutines: waiters are served in arrival order without blocking a thread, and a
// waiter can be abandoned while it waits. udp_listener_lock is the process-wide one that orders
// every listener of UDP port 4243, so listeners of one process wait instead of failing to bind.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvid::mdns {

// A one-shot wake-up for one waiting coroutine; set() may come from any thread, before or
// during the wait.
class Signal {
 public:
  void set();
  bool is_set() const;
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::function<void()> resume_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock. The wait sleeps on wake (one of its own when none is given): a caller
  // that may abandon the wait sets wake itself, and then gets a guard that owns nothing unless
  // the lock was handed over at the same moment (the caller then releases it). wake serves one
  // lock() only.
  boost::asio::awaitable<Guard> lock(std::shared_ptr<Signal> wake = nullptr);

 private:
  struct Waiter {
    std::shared_ptr<Signal> wake;
    bool granted = false;
  };
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

AsyncMutex& udp_listener_lock();

}  // namespace morvid::mdns
