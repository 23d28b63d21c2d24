// The desktop window shell as start-up sees it: a builder that takes the plug-ins, the invoke
// handler and the setup hook, is built from the compiled application context and then owns the
// event loop. No platform types here; shell/gtk implements it, tests use a fake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app_handle.h"

namespace morvid::config {
struct AppContext;
}

namespace morvid::shell {

// Plug-in names as the invoke bridge names them ("plugin:<name>|<operation>").
inline constexpr std::string_view kPluginSingleInstance = "single-instance";
inline constexpr std::string_view kPluginOpener = "opener";
inline constexpr std::string_view kPluginFs = "fs";
inline constexpr std::string_view kPluginPersistedScope = "persisted-scope";
inline constexpr std::string_view kPluginDialog = "dialog";
inline constexpr std::string_view kPluginAutostart = "autostart";
inline constexpr std::string_view kPluginNotification = "notification";
inline constexpr std::string_view kPluginUpdater = "updater";
inline constexpr std::string_view kPluginLog = "log";

// A second launch's command line and working directory, handed to the running instance.
using SecondInstanceHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// One plug-in with the settings start-up gives it; every other setting is the shell's default.
struct Plugin {
  std::string name;
  // Runs once while the application is built, in registration order; an error fails the build.
  std::function<Status(AppHandle&)> on_build;
  // The single-instance guard's callback; runs on the event-loop thread of the first instance.
  SecondInstanceHandler on_second_instance;
};

// Something that happened to the application or one of its windows, passed to the run-event
// callback on the event-loop thread.
struct RunEvent {
  enum class Kind {
    Ready,           // the event loop runs; the setup hook has just been called
    CloseRequested,  // a window is about to close; set prevent_close to keep it
    Destroyed,       // a window is gone
    Exit,            // the event loop has ended
  };
  Kind kind = Kind::Ready;
  std::string window_label;  // for the window events
  int exit_code = 0;         // for Exit
  bool prevent_close = false;
};
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

// One call of a native command from a web view (plug-in operations stay inside the shell).
struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  Window* window = nullptr;
  // Answers the page; may be called from any thread, once. The value is written with its members
  // in the order it holds them.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};
using InvokeHandler = std::function<void(AppHandle&, InvokeRequest)>;

using SetupHook = std::function<void(AppHandle&)>;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  virtual AppHandle& app() = 0;

  // Builder steps; nothing runs until build().
  virtual void plugin(Plugin plugin) = 0;
  virtual void invoke_handler(InvokeHandler handler) = 0;
  virtual void setup(SetupHook hook) = 0;

  // Builds the application from the context: the plug-ins in order (a second instance hands over
  // to the first and ends the process here with code 0), the web view context and the windows of
  // the configuration. Fails with the shell's error text.
  virtual Status build(const config::AppContext& context) = 0;

  // Runs the event loop until AppHandle::exit; calls the setup hook once when the loop is ready
  // and passes every run event to on_event. Returns the requested exit code.
  virtual int run(RunEventHandler on_event) = 0;
};

}  // namespace morvid::shell
