// A registry with the standard plug-in operations on a headless application whose home, data and
// configuration folders are a fresh temporary folder; calls wait for their answer with a deadline
// (the file operations answer from the blocking pool).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/app_config.h"
#include "shell/desktop_shell.h"
#include "shell/headless/headless_app.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/standard_plugins.h"

namespace morvid::shell::plugins::testing {

using nlohmann::json;

// Gives each plug-in test its own folder tree and turns calls that answer later into plain return
// values. SetUp makes a new folder, points the environment at it and then registers the standard
// operations; TearDown deletes the folder. A call is parsed, handed to the registry with a
// callback, and waited for until the answer or a deadline comes. The folder names combine the
// process number with a counter, so tests in one process or in parallel ones do not meet.
inline std::filesystem::path fresh_temp_folder(std::string_view label) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("morvid-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir);
}

// Waits for one answer of a call made on any thread.
class Answer {
 public:
  PluginReply reply() {
    // The callback keeps a plain pointer to this object, so the object must still exist when the
    // answer comes.
    return [this](Result<json> r) {
      std::lock_guard lock(mutex_);
      out_.emplace(std::move(r));
      cv_.notify_all();
    };
  }
  Result<json> wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    // Testing the stored value covers an answer that came before the wait began, as well as false
    // wake-ups.
    if (!cv_.wait_for(lock, deadline, [&] { return out_.has_value(); })) return make_error("no answer in time");
    // Moves the answer out, so wait is meant to be called once per object.
    return std::move(*out_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<json>> out_;
};

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_temp_folder("plugins");
    // The environment must be set before the operations are added below, so that folders looked up
    // from then on lie under home_.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    for (auto name : {kPluginSingleInstance, kPluginOpener, kPluginFs, kPluginPersistedScope, kPluginDialog,
                      kPluginAutostart, kPluginNotification, kPluginUpdater, kPluginLog}) {
      registry_.add_plugin(std::string(name));
    }
    services_ = add_standard_operations(registry_, app_, context_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  Result<json> call(std::string_view command, const json& args = json::object(), std::string_view window = "main") {
    auto parsed = parse_plugin_command(command);
    EXPECT_TRUE(parsed.has_value()) << command;
    if (!parsed) return make_error("not a plug-in command");
    Answer answer;
    registry_.call(app_, window, *parsed, args, answer.reply());
    return answer.wait();
  }

  std::string error_of(std::string_view command, const json& args = json::object(), std::string_view window = "main") {
    auto r = call(command, args, window);
    EXPECT_FALSE(r.ok()) << command << " " << args.dump();
    // An unexpected success is recorded as a failure above, and the empty text keeps the caller's
    // comparison going without asking a good result for its error.
    return r.ok() ? "" : r.error();
  }

  // Follows the XDG_DATA_HOME set in SetUp.
  std::filesystem::path appdata() const { return home_ / "data" / "com.morvid.clinic"; }
  std::filesystem::path documents() const { return home_ / "Documents"; }

  std::filesystem::path home_;
  config::AppContext context_ = config::build_app_context();
  HeadlessApp app_;
  PluginRegistry registry_;
  std::shared_ptr<PluginServices> services_;
};

}  // namespace morvid::shell::plugins::testing
