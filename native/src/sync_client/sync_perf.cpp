/*
 * Times one sync request and logs the result as a single line. measure_sync_call awaits the
 * operation between two steady-clock readings, elapsed_ms turns them into milliseconds, and
 * sync_perf_line joins escaped strings and plain numbers into JSON by hand. The outcome goes back
 * to the caller unchanged, success or error alike.
 */
#include "sync_client/sync_perf.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "common/log.h"

namespace morvid::sync_client {

namespace {

std::string json_text(std::string_view value) {
  // Bytes that are not valid UTF-8 become U+FFFD; the default strict handler would throw here,
  // after the request had already ended.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view sync_mode_name(SyncMode mode) { return mode == SyncMode::Backfill ? "backfill" : "live"; }

SyncMode mode_for_page_size(std::uint64_t docs) { return docs == 50 ? SyncMode::Backfill : SyncMode::Live; }

double elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // For example, 1,234,567,890 ns splits into 1 s and 234,567,890 ns, which gives about 1234.56789
  // ms.
  const auto whole_seconds = ns / 1'000'000'000;
  const auto nanos = ns % 1'000'000'000;
  return (static_cast<double>(whole_seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

std::string format_sync_perf_ms(double ms) {
  if (!std::isfinite(ms) || ms < 0) ms = 0.0;
  // Room for any finite double in fixed notation: the greatest has 309 digits, the smallest some
  // 325 decimals.
  char buf[512];
  // Fixed notation with the fewest digits that read back to the same value: no exponent, and no
  // fraction at all for a whole number.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

std::string sync_perf_line(std::string_view label, std::string_view collection, SyncMode mode, std::uint64_t docs,
                           double ms) {
  std::string line = "[Morvid] {\"context\":\"sync-perf\",\"label\":";
  line += json_text(label);
  line += ",\"collection\":";
  line += json_text(collection);
  line += ",\"mode\":";
  line += json_text(sync_mode_name(mode));
  line += ",\"docs\":";
  line += std::to_string(docs);
  line += ",\"ms\":";
  line += format_sync_perf_ms(ms);
  line += "}";
  return line;
}

// The arguments are taken by value so that the coroutine frame owns them across the suspension;
// references could dangle before the line is built.
boost::asio::awaitable<Result<std::string>> measure_sync_call(std::string label, std::string collection,
                                                              SyncMode mode, std::uint64_t docs,
                                                              SyncOperation operation) {
  const auto start = std::chrono::steady_clock::now();
  auto running = operation();  // named: GCC 12 may destroy a co_await's temporaries twice
  Result<std::string> outcome = co_await std::move(running);
  const auto end = std::chrono::steady_clock::now();
  if (log::enabled(log::Level::Info, kSyncPerfLogTarget)) {
    log::info(kSyncPerfLogTarget, sync_perf_line(label, collection, mode, docs, elapsed_ms(start, end)));
  }
  co_return outcome;
}

}  // namespace morvid::sync_client
