/*
 * Filters log records by level and target and passes the rest to a replaceable sink; printed lines
 * go to a second sink or, without one, to the real streams. One mutex guards both sinks, but only
 * while one is copied or swapped.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace morvid::log {

namespace {
std::mutex g_mutex;
Sink g_sink;
StreamSink g_stream_sink;
}  // namespace

bool enabled(Level level, std::string_view target) {
  // A prefix match, so an Info record for "mdns_sd::x" is dropped too.
  if (target.substr(0, kMdnsLibraryTarget.size()) == kMdnsLibraryTarget) {
    return level >= Level::Warn;
  }
  return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  Sink sink;
  {
    // The sink is copied and then called unlocked, so it may itself log or replace the sink
    // without deadlocking. A sink just replaced can still receive a call already under way.
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) sink(level, target, message);
}

void print_stdout(std::string_view line) {
  StreamSink s;
  {
    std::lock_guard lock(g_mutex);
    s = g_stream_sink;
  }
  if (s) return s(false, line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_stderr(std::string_view line) {
  StreamSink s;
  {
    std::lock_guard lock(g_mutex);
    s = g_stream_sink;
  }
  if (s) return s(true, line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  // After the swap the parameter holds the previous sink, which the caller can put back later.
  std::swap(g_sink, sink);
  return sink;
}

StreamSink set_stream_sink(StreamSink sink) {
  std::lock_guard lock(g_mutex);
  std::swap(g_stream_sink, sink);
  return sink;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills a local tm, where localtime would share one static buffer between threads.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string out;
  // 40 covers the 22-character stamp, five characters of punctuation and a level name of up to
  // five.
  out.reserve(40 + target.size() + message.size());
  out += stamp;
  out += '[';
  out += target;
  out += "][";
  out += level_name(level);
  out += "] ";
  out += message;
  return out;
}

}  // namespace morvid::log
