// Stop signals of the hub. A Notice is raised once and then completes every wait on it, also a
// wait that begins after it was raised. A one-shot signal is a Notice seen from two ends: the
// sending end raises it when fired or when dropped without firing, so both count as the stop.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace morvid::sync_server {

class Notice {
 public:
  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Raises the notice (once; later calls do nothing) and completes every wait.
  void raise() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (raised_) return;
      raised_ = true;
      callbacks.swap(callbacks_);
    }
    raised_cv_.notify_all();
    for (auto& cb : callbacks) cb();
    {
      std::lock_guard lock(mutex_);
      settled_ = true;
    }
    raised_cv_.notify_all();
  }

  // When the notice has been raised: waits (at most limit) until the raising thread has finished
  // its wake-ups, so that a runtime they post to is not torn down under them.
  void wait_raise_settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!raised_) return;
    raised_cv_.wait_for(lock, limit, [this] { return settled_; });
  }

  // Blocks the calling thread until the notice is raised or limit passes; true when raised.
  bool wait_blocking(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return raised_cv_.wait_for(lock, limit, [this] { return raised_; });
  }

  bool raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

  // Runs fn once the notice is raised (at once, on this thread, when it already is).
  void on_raise(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (!raised_) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Completes once the notice is raised, on the awaiting coroutine's executor.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          on_raise([shared] {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, [shared]() mutable { (*shared)(); });
          });
        },
        boost::asio::use_awaitable);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable raised_cv_;
  bool raised_ = false;
  bool settled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// The sending end of a one-shot signal: fire() or destruction raises the notice.
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Notice> notice) : notice_(std::move(notice)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      fire();
      notice_ = std::move(other.notice_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { fire(); }

  // Firing a signal whose receiving end is gone does nothing.
  void fire() {
    if (notice_) notice_->raise();
    notice_.reset();
  }

 private:
  std::shared_ptr<Notice> notice_;
};

// The receiving end: completes once the signal was sent or its sending end dropped.
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<Notice> notice) : notice_(std::move(notice)) {}
  boost::asio::awaitable<void> wait() const { return notice_->wait(); }
  const std::shared_ptr<Notice>& notice() const { return notice_; }

 private:
  std::shared_ptr<Notice> notice_;
};

inline std::pair<OneShotSender, OneShotReceiver> make_oneshot() {
  auto notice = std::make_shared<Notice>();
  return {OneShotSender(notice), OneShotReceiver(notice)};
}

}  // namespace morvid::sync_server
