/*
 * Builds each log line as one JSON text and writes it either directly or after asking a limiter
 * shared by the whole process. Refused lines are dropped here; the limiter's callback reports
 * their number in a summary line that goes straight to the log, so the summary is not itself
 * limited.
 */
#include "sync_client/client_log.h"

#include "common/log_rate_limit.h"

namespace morvid::sync_client {

namespace {

using ordered = nlohmann::ordered_json;

std::string line_text(std::string_view context, std::string_view action, const ordered& fields) {
  ordered line{{"context", context}, {"action", action}};
  for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
  // Ill-formed UTF-8 in a field is replaced, since the default handler would throw out of the
  // logging call.
  return "[Morvid] " + line.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

log::LineRateLimiter& limited_lines() {
  static log::LineRateLimiter limiter(
      log::LineRateLimiter::Options{std::chrono::seconds(30), 3, 64},
      [](std::string_view key, std::uint64_t suppressed, std::chrono::milliseconds interval) {
        log::warn(kClientLogTarget,
                  line_text("sync-client", "log-lines-suppressed",
                            ordered{{"detail", std::string(key) + ": " + std::to_string(suppressed) + " line(s) in " +
                                                   std::to_string(interval.count() / 1000) + " s"}}));
      });
  return limiter;
}

}  // namespace

void write_limited_line(log::Level level, std::string_view context, std::string_view action, std::string_view hub,
                        const ordered& fields) {
  // Asked before the limiter, so a line at a disabled level uses up none of its group's allowance.
  if (!log::enabled(level, kClientLogTarget)) return;
  // Level and context are not in the key, so they share one allowance.
  if (!limited_lines().admit(std::string(action) + " " + std::string(hub))) return;
  log::write(level, kClientLogTarget, line_text(context, action, fields));
}

void write_line(log::Level level, std::string_view context, std::string_view action, const ordered& fields) {
  if (!log::enabled(level, kClientLogTarget)) return;
  log::write(level, kClientLogTarget, line_text(context, action, fields));
}

}  // namespace morvid::sync_client
