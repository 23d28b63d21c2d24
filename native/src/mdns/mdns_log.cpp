/*
 * Formats discovery's log lines and passes them to the shared logger under one target. The action
 * functions meet in action_line, which checks the level before it builds the JSON; the limited
 * variants ask the process-wide limiter first and then take the same path.
 */
#include "mdns/mdns_log.h"

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace morvid::mdns {

std::string compact_json(const nlohmann::ordered_json& value) {
  // Indent -1 keeps the text on one line and false leaves non-ASCII characters as UTF-8; the
  // default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void log_mdns_object(const nlohmann::ordered_json& object) {
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  log::info(kLogTarget, "[Morvid] " + compact_json(object));
}

namespace {

void action_line(log::Level level, std::string_view context, std::string_view action, std::string_view detail) {
  // Nothing is formatted when the level keeps the line back.
  if (!log::enabled(level, kLogTarget)) return;
  // ordered_json keeps the order of insertion, where plain json would sort action before context.
  nlohmann::ordered_json line;
  line["context"] = std::string(context);
  line["action"] = std::string(action);
  line["detail"] = std::string(detail);
  log::write(level, kLogTarget, "[Morvid] " + compact_json(line));
}

}  // namespace

void log_mdns_event(std::string_view context, std::string_view action, std::string_view detail) {
  action_line(log::Level::Info, context, action, detail);
}

void log_mdns_action(std::string_view action, std::string_view detail) {
  action_line(log::Level::Info, "mdns", action, detail);
}

void log_mdns_action_warn(std::string_view action, std::string_view detail) {
  action_line(log::Level::Warn, "mdns", action, detail);
}

log::LineRateLimiter& repeated_line_limiter() {
  // One static limiter serves the info and warn variants, so a key used by both counts as one
  // group.
  static log::LineRateLimiter limiter(
      log::LineRateLimiter::Options{}, [](std::string_view key, std::uint64_t suppressed, std::chrono::milliseconds interval) {
        // The summary takes the unlimited function and so does not enter the limiter again; 10000
        // ms reads as 10 s.
        log_mdns_action("log-lines-suppressed", std::string(key) + ": " + std::to_string(suppressed) + " line(s) in " +
                                                    std::to_string(interval.count() / 1000) + " s");
      });
  return limiter;
}

void log_mdns_action_limited(std::string_view key, std::string_view action, std::string_view detail) {
  // Checked before admit, so a line the level keeps back uses up none of its group's allowance.
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  if (repeated_line_limiter().admit(key)) log_mdns_action(action, detail);
}

void log_mdns_action_limited_warn(std::string_view key, std::string_view action, std::string_view detail) {
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  if (repeated_line_limiter().admit(key)) log_mdns_action_warn(action, detail);
}

void log_mdns_info(std::string_view text) { log::info(kLogTarget, "[Morvid] " + std::string(text)); }

void log_mdns_warn(std::string_view text) { log::warn(kLogTarget, "[Morvid] " + std::string(text)); }

}  // namespace morvid::mdns
