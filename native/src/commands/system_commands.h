// The small system commands: the computer's name, printing the calling window, and the restart
// after the updater installed a new version.
#pragma once

#include <string>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
class Window;
}  // namespace morvid::shell

namespace morvid::commands {

std::string get_hostname();
// "current webview is not a WebviewWindow" without a calling window; the print request's error.
Status print_webview(shell::Window* window);
// Logs the restart line (with the version being left), then asks the shell to restart once the
// call has been answered.
void restart_after_update(shell::AppHandle& app, const std::string& running_version);

}  // namespace morvid::commands
