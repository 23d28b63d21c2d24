/*
 * Passes a lock between coroutines without blocking a thread. A lock() that finds it taken queues
 * a Waiter and suspends on its Signal; unlock() marks the front waiter granted and sets that
 * signal. locked_ stays true during the handover, so a newcomer cannot slip in ahead of the queue.
 */
#include "mdns/async_mutex.h"

#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace asio = boost::asio;

void Signal::set() {
  std::function<void()> resume;
  {
    std::lock_guard g(mutex_);
    set_ = true;
    resume = std::move(resume_);
  }
  if (resume) resume();
}

bool Signal::is_set() const {
  std::lock_guard g(mutex_);
  return set_;
}

asio::awaitable<void> Signal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, executor](auto handler) {
        // The handler resumes the waiting coroutine on its own executor, whichever thread sets.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [held, executor] {
          asio::post(asio::get_associated_executor(*held, executor), std::move(*held));
        };
        std::unique_lock g(mutex_);
        // Testing set_ and storing resume_ under one mutex keeps a set() in between from being
        // lost.
        if (set_) {
          g.unlock();
          resume();
        } else {
          resume_ = std::move(resume);
        }
      },
      asio::use_awaitable);
  co_await std::move(waiting);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(std::shared_ptr<Signal> wake) {
  if (!wake) wake = std::make_shared<Signal>();
  auto waiter = std::make_shared<Waiter>();
  waiter->wake = wake;
  {
    std::lock_guard g(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  co_await wake->wait();
  std::lock_guard g(mutex_);
  // granted decides, not the wake-up itself: a caller that set wake to give up leaves the queue
  // below.
  if (waiter->granted) co_return Guard(this);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return Guard();
}

void AsyncMutex::unlock() {
  std::shared_ptr<Signal> wake;
  {
    std::lock_guard g(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    wake = next->wake;
  }
  // Set after mutex_ is released, because the woken lock() takes it again.
  wake->set();
}

AsyncMutex& udp_listener_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace morvid::mdns
