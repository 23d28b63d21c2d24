// run: process start-up. Registers the shell plug-ins and the shared records in their fixed
// order, installs the command dispatcher and the setup hook, builds the compiled application
// context on a thread of its own and hands the calling thread to the shell's event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"
#include "shell/desktop_shell.h"

namespace morvid::lib {

inline constexpr std::size_t kContextThreadStackSize = 8'388'608;
inline constexpr int kFatalExitCode = 101;

inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextBuildFailed = "the generated application context failed during creation";
inline constexpr std::string_view kBuildFailedPrefix = "failed to build the application: ";
inline constexpr std::string_view kSetupFailedPrefix = "failed to run the setup hook: ";

// Runs build on a thread with an 8 MiB stack and waits for it. Fails with kContextThreadFailed
// when the thread cannot be started and with kContextBuildFailed when build ends abnormally.
Result<config::AppContext> build_context_on_thread(const std::function<config::AppContext()>& build);

// Every run event: a close request of the window "main" becomes a hide (the process stays); at
// the loop's end the hub and the shared runtime are stopped (stop_for_exit); everything else is
// left to the shell.
void on_window_event(shell::AppHandle& app, shell::RunEvent& event);

// The start-up steps on the given shell; returns the exit code once the event loop has ended.
// A fatal start-up error writes its message to standard error and ends the process with 101.
int run_app(shell::DesktopShell& shell);
int run_app(shell::DesktopShell& shell, const std::function<config::AppContext()>& build_context);

// run_app, then the process ends with the requested exit code.
[[noreturn]] void run(shell::DesktopShell& shell);

}  // namespace morvid::lib
