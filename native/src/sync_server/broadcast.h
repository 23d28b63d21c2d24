// A multi-consumer broadcast channel of fixed capacity (the hub's change and device-count
// channels). A send never waits: it keeps the newest `capacity` messages. A receiver that fell
// further behind is told how many it lost and goes on with the oldest message still held. A
// receiver learns that the channel closed once no sending end is left and it has read the rest.
// Receivers are polled; a waker tells a receiver's owner (from any thread) that a poll may find
// something new.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace morvid::sync_server {

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t capacity_) : capacity(capacity_) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> ring;           // the newest messages, oldest first
  std::uint64_t next_seq = 0;   // sequence number of the next message sent
  bool closed = false;
  std::uint64_t next_waker_id = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> wakers;
  std::size_t receivers = 0;

  std::uint64_t oldest_seq() const { return next_seq - ring.size(); }

  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> to_call;
    to_call.reserve(wakers.size());
    for (auto& [id, w] : wakers) to_call.push_back(w);
    lock.unlock();
    for (auto& w : to_call) w();
  }
};

}  // namespace detail

// The sending end. Share it (std::shared_ptr) among the holders; the channel closes when the
// last holder lets it go.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    std::unique_lock lock(core_->mutex);
    core_->closed = true;
    core_->wake_all(lock);
  }

  // Returns the number of receivers that will see the message (0: dropped, not an error).
  std::size_t send(T message) {
    std::unique_lock lock(core_->mutex);
    const std::size_t receivers = core_->receivers;
    if (receivers == 0) return 0;
    core_->ring.push_back(std::move(message));
    if (core_->ring.size() > core_->capacity) core_->ring.pop_front();
    ++core_->next_seq;
    core_->wake_all(lock);
    return receivers;
  }

  // A new receiver; it sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

struct BroadcastLagged {
  std::uint64_t missed = 0;
};
struct BroadcastEmpty {};
struct BroadcastClosed {};

template <class T>
class BroadcastReceiver {
 public:
  using Poll = std::variant<T, BroadcastLagged, BroadcastEmpty, BroadcastClosed>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_), waker_id_(std::exchange(other.waker_id_, 0)) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
    if (waker_id_ != 0) core_->wakers.erase(waker_id_);
  }

  // The next message, a lag report, nothing yet, or the end.
  Poll try_recv() {
    std::lock_guard lock(core_->mutex);
    const std::uint64_t oldest = core_->oldest_seq();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return BroadcastLagged{missed};
    }
    if (next_ < core_->next_seq) {
      const T& message = core_->ring[static_cast<std::size_t>(next_ - oldest)];
      ++next_;
      return message;
    }
    if (core_->closed) return BroadcastClosed{};
    return BroadcastEmpty{};
  }

  // Replaces the waker, called after every send and at the close.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(core_->mutex);
    if (waker_id_ == 0) waker_id_ = ++core_->next_waker_id;
    core_->wakers[waker_id_] = std::move(waker);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    next_ = core_->next_seq;
    ++core_->receivers;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
  std::uint64_t waker_id_ = 0;
};

}  // namespace morvid::sync_server
