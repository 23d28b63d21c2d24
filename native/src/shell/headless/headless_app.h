// The headless backend: no windows; events go to a sink. Used by unit tests and morvid-node.
// Its "event loop" is a queue of functions run by whoever calls run_loop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace morvid::shell {

class HeadlessApp : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view, const nlohmann::ordered_json&)>;

  HeadlessApp();
  ~HeadlessApp() override;

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Runtime& runtime() override;
  void run_on_main(std::function<void()> fn) override;
  Window* window(std::string_view label) override;
  Result<Window*> create_window(const WindowSpec& spec) override;
  void exit(int code) override;
  void restart() override;

  void set_event_sink(EventSink sink);
  // Events seen so far (kept for tests), each payload with its members in the order it was sent.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const;
  void clear_events();

  // Runs queued main-thread work until exit() is called; returns the exit code.
  int run_loop();
  // Runs what is queued now, without waiting.
  void drain_main();
  bool is_main_thread() const;
  std::optional<int> exit_code() const;

 private:
  std::unique_ptr<Runtime> runtime_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  // Set by run_loop while other threads may already ask is_main_thread().
  std::atomic<std::thread::id> main_thread_;
  EventSink sink_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace morvid::shell
