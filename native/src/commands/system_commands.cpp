#include "commands/system_commands.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "mdns/computer_name.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"

namespace morvid::commands {

std::string get_hostname() { return mdns::computer_name(); }

Status print_webview(shell::Window* window) {
  if (window == nullptr) return make_error("current webview is not a WebviewWindow");
  return window->print();
}

void restart_after_update(shell::AppHandle& app, const std::string& running_version) {
  nlohmann::ordered_json line = {
      {"context", "updater"}, {"action", "restart-after-install"}, {"fromVersion", running_version}};
  // The log facility writes each line through to the file, so it is there before the process ends.
  log::info("morvid_lib", "[Morvid] " + line.dump());
  // The call is answered first; the restart follows from a later turn of the event loop.
  boost::asio::post(app.runtime().io(), [&app] { app.restart(); });
}

}  // namespace morvid::commands
