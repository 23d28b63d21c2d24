// The commands as the web UI calls them: one headless application with the real dispatcher for
// the whole test program (the sync client's shared HTTP client lives for the process, as in the
// desktop program), a private data directory, and a capture of the native log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"

namespace morvid::sync_client_test {

struct LogRecord {
  std::string target;
  std::string message;
};

class CommandHarness {
 public:
  CommandHarness() {
    data_dir_ = std::filesystem::temp_directory_path() / ("morvid-sync-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_dir_);
    ::setenv("XDG_DATA_HOME", data_dir_.c_str(), 1);
    app_ = std::make_unique<shell::HeadlessApp>();
    lib::register_shared_state(app_->states());
    dispatcher_ = lib::make_dispatcher();
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({std::string(target), std::string(message)});
    });
  }
  ~CommandHarness() {
    // In the programs' exit order: the runtime's workers end and the shared client's exchanges
    // hand their outcomes over before the runtime goes (the harness lives until the process
    // exits, and an exchange a test left running would otherwise post to a destroyed runtime).
    lib::stop_for_exit(*app_);
    app_.reset();
    log::set_sink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  static CommandHarness& get() {
    static CommandHarness harness;
    return harness;
  }

  lib::CommandOutput call(const std::string& name, nlohmann::json args,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<lib::CommandOutput>>();
    auto answer = done->get_future();
    lib::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    call.respond = [done](lib::CommandOutput out) { done->set_value(std::move(out)); };
    dispatcher_.invoke(*app_, std::move(call));
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return make_error("no answer");
    }
    return answer.get();
  }

  // Log records whose message contains needle, in order.
  std::vector<LogRecord> logs(std::string_view needle = "") {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> out;
    for (const auto& r : records_) {
      if (r.message.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  void clear_logs() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::filesystem::path data_dir_;
  std::unique_ptr<shell::HeadlessApp> app_;
  lib::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace morvid::sync_client_test
