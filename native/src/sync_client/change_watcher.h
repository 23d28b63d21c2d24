// The change watcher: while the web UI replicates through a hub, it holds that hub's change stream
// (GET /<collection>/pull/stream, signed like every collection request) open for each collection
// the page names, and tells the page which collection changed with the event "lan-sync-hint"
// {collection, hubBaseUrl, reason}. The page then runs its ordinary signed pull of that collection
// at once instead of at its next poll tick. The stream's events are not signed, so they are only
// ever a hint: nothing of their data is read or handed on, and a hint costs at most one pull.
//
// Hints of one collection are coalesced: the first change is told at once, the changes that follow
// within the window are told once when it ends. A stream that opens (or opens again after a break)
// is told as a change too, since it carries nothing from before it opened. A stream that fails or
// ends is opened again after a pause that doubles from 0.5 s up to 15 s (with jitter), and starts
// short again once a stream has stayed open. A restarted hub refuses the first attempt and names
// its new instance: that is adopted as the page's requests adopt it, and the stream is opened again
// at once. Only the page says which hub to watch: watch() with another target lets the old streams
// go, stop() ends them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::sync_client {

inline constexpr std::string_view kSyncHintEvent = "lan-sync-hint";

enum class HintReason { Change, Lagged, Opened };
// "change", "lagged", "opened".
std::string_view hint_reason_name(HintReason reason);

struct WatchTarget {
  std::string hub_base_url;
  std::string clinic_id;
  std::optional<std::string> device_id;
  std::vector<std::string> collections;  // replicated names, each once
  bool operator==(const WatchTarget&) const = default;
};

struct WatchSettings {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds longest_pause{15'000};
  std::chrono::milliseconds stable_after{10'000};  // a stream open this long starts the pauses short again
  std::chrono::milliseconds open_deadline{10'000};  // connect, send, reply head
  // No byte for this long ends a stream; the hub writes a keep-alive after 15 s without an event.
  std::chrono::milliseconds idle_limit{45'000};
  std::chrono::milliseconds hint_window{250};
};

// Coalescing of one collection's hints (pure: the caller gives the time).
class HintThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { TellNow, TellAtDue, AlreadyDue };
  explicit HintThrottle(std::chrono::milliseconds window) : window_(window) {}
  // A change at now: told at once when the last hint is a window old, else one hint at due().
  Step on_change(Clock::time_point now);
  Clock::time_point due() const { return due_; }
  // The hint that was due went out at now.
  void told_due(Clock::time_point now);

 private:
  std::chrono::milliseconds window_;
  std::optional<Clock::time_point> last_;
  Clock::time_point due_{};
  bool pending_ = false;
};

// The pauses between attempts to open one stream (pure, with its own random jitter).
class ReopenPauses {
 public:
  ReopenPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed);
  // The next pause: the current step with jitter (half to all of it); the step then doubles.
  std::chrono::milliseconds next();
  void reset() { step_ = first_; }

 private:
  std::chrono::milliseconds first_, longest_, step_;
  std::minstd_rand random_;
};

class ChangeWatcher {
 public:
  using HintSink = std::function<void(const WatchTarget& target, std::string_view collection, HintReason reason)>;

  // Streams run on strands of executor; the sink is called on them, never after stop() returned.
  ChangeWatcher(boost::asio::any_io_executor executor, HintSink sink, WatchSettings settings = {});
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches target from now on. The streams of another target are let go first; the same target
  // again leaves its streams as they are.
  void watch(WatchTarget target);
  // Lets every stream go; no hint is told after this returns.
  void stop();
  std::optional<WatchTarget> target() const;

  struct Stream;

 private:
  void stop_locked();

  boost::asio::any_io_executor executor_;
  WatchSettings settings_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;
  std::optional<WatchTarget> target_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace morvid::sync_client
