// Calls commands through the real dispatcher on a headless app, in a data directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"

namespace morvid::testing {

// One command's outcome: value holds the result when ok is true and the error otherwise; text
// stays empty on an error.
struct Answer {
  bool ok = false;
  nlohmann::json value;
  // The answer's JSON text as it leaves the dispatcher, members in the order they were written.
  std::string text;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus counter keeps test processes running side by side, and tests within one
    // process, out of each other's folders.
    root = std::filesystem::temp_directory_path() /
           ("morvid-commands-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    // Only the path is set; the folder is not created, so a test that needs it must make it.
    data_dir = root / "com.morvid.clinic";
    lib::register_shared_state(app.states());
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Blocks until the command answers, on whichever thread that happens, for at most 30 seconds.
  Answer invoke(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                shell::Window* window = nullptr) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
    lib::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    call.window = window;
    call.respond = [&](lib::CommandOutput out) {
      std::lock_guard lock(m);
      answer = out ? Answer{true, *out, out->dump()} : Answer{false, nlohmann::json(out.error()), {}};
      cv.notify_all();
    };
    dispatcher.invoke(app, std::move(call));
    // Locked only after the dispatcher call returns, so a command that answers on this same thread
    // can take m itself. The predicate then finds the answer already there.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
    return answer.value_or(Answer{false, "no answer"});
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path root;
  std::filesystem::path data_dir;
  shell::HeadlessApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();
};

}  // namespace morvid::testing
