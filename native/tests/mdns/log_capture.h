// Test helpers of the discovery tests: capturing log lines and standard-stream lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mdns/mdns_log.h"

namespace morvid::mdns_test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Collects every log record and every print_stdout/print_stderr line while alive. The limit of
// repeated discovery lines starts afresh, so each capture sees the first lines of every kind.
// The sinks share ownership of what they collect: a discovery thread may still be inside a copy
// of the sink taken just before the capture ended.
class LogCapture {
 public:
  LogCapture() {
    mdns::repeated_line_limiter().reset();
    previous_ = log::set_sink([s = s_](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard g(s->mutex);
      s->lines.push_back({level, std::string(target), std::string(message)});
    });
    previous_stream_ = log::set_stream_sink([s = s_](bool is_stderr, std::string_view line) {
      std::lock_guard g(s->mutex);
      (is_stderr ? s->stderr_lines : s->stdout_lines).emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink(previous_);
    log::set_stream_sink(previous_stream_);
  }

  std::vector<LogLine> lines() const {
    std::lock_guard g(s_->mutex);
    return s_->lines;
  }
  // Messages on the discovery target, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) {
      if (l.target == "morvid_lib::mdns") out.push_back(l.message);
    }
    return out;
  }
  std::vector<std::string> stdout_lines() const {
    std::lock_guard g(s_->mutex);
    return s_->stdout_lines;
  }
  // Discovery messages that contain needle.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& m : messages()) {
      if (m.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  }
  // Polls for a discovery message containing needle, for lines that tasks write after the call
  // under test has returned; false when the time runs out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (!matching(needle).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return !matching(needle).empty();
  }
  bool has(std::string_view exact) const {
    const auto m = messages();
    return std::find(m.begin(), m.end(), exact) != m.end();
  }
  void clear() {
    std::lock_guard g(s_->mutex);
    s_->lines.clear();
    s_->stdout_lines.clear();
    s_->stderr_lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LogLine> lines;
    std::vector<std::string> stdout_lines, stderr_lines;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  log::Sink previous_;
  log::StreamSink previous_stream_;
};

// The action line as discovery writes it.
inline std::string action_line(std::string_view action, std::string_view detail) {
  return R"([Morvid] {"context":"mdns","action":")" + std::string(action) + R"(","detail":")" + std::string(detail) +
         R"("})";
}

}  // namespace morvid::mdns_test
