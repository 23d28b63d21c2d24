// The sync-perf timing line of the pull, back-fill pull and push bodies:
//   [Morvid] {"context":"sync-perf","label":...,"collection":...,"mode":...,"docs":N,"ms":X}
// written at info level on morvid_lib::sync_perf once the measured request has ended, whatever
// its outcome. ms is the shortest decimal that reads back to the same double, never with an
// exponent, without a fraction when whole.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::sync_client {

inline constexpr std::string_view kSyncPerfLogTarget = "morvid_lib::sync_perf";

enum class SyncMode { Live, Backfill };
std::string_view sync_mode_name(SyncMode mode);
// The web UI's back-fill pages hold 50 documents; any other size counts as live.
SyncMode mode_for_page_size(std::uint64_t docs);

// (whole seconds + nanoseconds / 10^9) x 1000; 0 when end is before start.
double elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);
std::string format_sync_perf_ms(double ms);
std::string sync_perf_line(std::string_view label, std::string_view collection, SyncMode mode, std::uint64_t docs,
                           double ms);

using SyncOperation = std::function<boost::asio::awaitable<Result<std::string>>()>;

// Runs the operation and writes the timing line when it has ended; answers its outcome.
boost::asio::awaitable<Result<std::string>> measure_sync_call(std::string label, std::string collection,
                                                              SyncMode mode, std::uint64_t docs,
                                                              SyncOperation operation);

}  // namespace morvid::sync_client
