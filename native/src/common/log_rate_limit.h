// Rate limiting of repeated log lines. Where outside input decides how often a line is written
// (one line per rejected datagram, per refused request), a peer could otherwise push the useful
// lines out of the rotating log. Lines are grouped by a key that names their kind, never their
// values (a sender's address would make every line a group of its own); each group writes at most
// so many lines per interval, and what it held back is told in one summary line once that
// interval is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::log {

class LineRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds interval{10000};
    unsigned lines_per_interval = 10;
    // Groups kept apart; the keys beyond share one group named kOverflowKey.
    std::size_t max_keys = 64;
  };
  static constexpr std::string_view kOverflowKey = "(other)";

  // Writes the summary of one group: how many of its lines the interval held back.
  using SummaryWriter =
      std::function<void(std::string_view key, std::uint64_t suppressed, std::chrono::milliseconds interval)>;

  LineRateLimiter(Options options, SummaryWriter summary);

  // Whether a line of the group may be written now; a held-back line is counted. The summary of
  // the group's last interval, when that interval is over and held lines back, is written first.
  bool admit(std::string_view key, Clock::time_point now = Clock::now());

  // Writes the summaries of every interval that is over and held lines back (for a caller that
  // ends a burst of work, so that the count is not left until the group's next line).
  void flush(Clock::time_point now = Clock::now());

  // Forgets every group without a summary (tests).
  void reset();

 private:
  struct Group {
    Clock::time_point start;
    unsigned written = 0;
    std::uint64_t suppressed = 0;
  };
  struct Due {
    std::string key;
    std::uint64_t suppressed;
  };
  // With the lock held: closes the group's interval when it is over, noting its summary.
  void roll(const std::string& key, Group& g, Clock::time_point now, std::vector<Due>& due);
  void write_summaries(const std::vector<Due>& due) const;

  Options options_;
  SummaryWriter summary_;
  std::mutex mutex_;
  std::map<std::string, Group, std::less<>> groups_;
};

}  // namespace morvid::log
