// A deadline raced against one asynchronous I/O operation (a receive, a connect). The timer's
// handler and the coroutine that awaits the operation share one state object: whichever of the
// two comes second finds the other finished and touches nothing. A timer that fires just as the
// operation completes can no longer reach into a finished coroutine's frame or its socket, which
// the waiting coroutine may already have destroyed when the queued timer handler runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace morvid::mdns {

class IoDeadline {
 public:
  // Arms the timer; when it expires before finish(), on_expiry runs (it aborts the operation,
  // for instance by cancelling or closing the socket it refers to).
  IoDeadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
             std::function<void()> on_expiry)
      : state_(std::make_shared<State>()), timer_(executor, deadline) {
    state_->on_expiry = std::move(on_expiry);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      std::lock_guard lock(state->mutex);
      if (ec || state->finished) return;
      state->expired = true;
      state->on_expiry();
    });
  }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;
  ~IoDeadline() { finish(); }

  // The operation has completed: from now on the timer touches nothing. True when the deadline
  // expired first (on_expiry has then run to its end).
  bool finish() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->finished) {
        state_->finished = true;
        state_->on_expiry = nullptr;  // drops what it refers to
      }
    }
    timer_.cancel();
    return state_->expired;
  }

 private:
  struct State {
    std::mutex mutex;
    bool finished = false;
    bool expired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace morvid::mdns
