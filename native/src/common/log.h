// The native log: every module writes through here with its module path as target. The process
// installs the file sink at start-up (lib/log_facility); tests install a capture.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace morvid::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Target of our own mDNS responder and browser; the facility logs it from warn upwards only.
inline constexpr std::string_view kMdnsLibraryTarget = "mdns_sd";

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }

// Lines that go straight to standard output or standard error instead of the facility.
void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
using StreamSink = std::function<void(bool is_stderr, std::string_view line)>;
// Replaces the facility's destination (nullptr: drop records). Returns the previous one.
Sink set_sink(Sink sink);
// Replaces where print_stdout/print_stderr go (nullptr: the real streams).
StreamSink set_stream_sink(StreamSink sink);

std::string_view level_name(Level level);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in local time, without a newline.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

}  // namespace morvid::log
