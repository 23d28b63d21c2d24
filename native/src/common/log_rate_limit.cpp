/*
 * Counts the lines of each key over an interval and holds back those above the limit. No timer
 * runs: an interval is closed by the next admit of its group or by a flush. Both collect due
 * summaries under the lock and write them after releasing it.
 */
#include "common/log_rate_limit.h"

namespace morvid::log {

LineRateLimiter::LineRateLimiter(Options options, SummaryWriter summary)
    : options_(options), summary_(std::move(summary)) {}

void LineRateLimiter::roll(const std::string& key, Group& g, Clock::time_point now, std::vector<Due>& due) {
  // An interval that has lasted exactly its length is over. The next one starts at now, not at a
  // multiple of the interval.
  if (now - g.start < options_.interval) return;
  if (g.suppressed > 0) due.push_back({key, g.suppressed});
  g.start = now;
  g.written = 0;
  g.suppressed = 0;
}

bool LineRateLimiter::admit(std::string_view key, Clock::time_point now) {
  std::vector<Due> due;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(key);
    if (it == groups_.end()) {
      // With max_keys 64, a 65th key falls into the overflow group, which may itself be the 65th
      // entry.
      const bool room = groups_.size() < options_.max_keys;
      const std::string_view name = room ? key : kOverflowKey;
      it = groups_.find(name);
      if (it == groups_.end()) it = groups_.emplace(std::string(name), Group{now, 0, 0}).first;
    }
    Group& g = it->second;
    // Rolled before counting, so a line that arrives after the interval counts towards the new
    // one.
    roll(it->first, g, now, due);
    if (g.written < options_.lines_per_interval) {
      ++g.written;
      admitted = true;
    } else {
      ++g.suppressed;
    }
  }
  // Outside the lock: the writer logs, and a sink may call back into a limiter.
  write_summaries(due);
  return admitted;
}

void LineRateLimiter::flush(Clock::time_point now) {
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, g] : groups_) roll(key, g, now, due);
  }
  write_summaries(due);
}

void LineRateLimiter::reset() {
  std::lock_guard lock(mutex_);
  groups_.clear();
}

void LineRateLimiter::write_summaries(const std::vector<Due>& due) const {
  if (!summary_) return;
  for (const Due& d : due) summary_(d.key, d.suppressed, options_.interval);
}

}  // namespace morvid::log
