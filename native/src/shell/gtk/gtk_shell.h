// The GTK 3 + WebKitGTK 4.1 desktop shell: windows with web views on the custom scheme
// morvid://localhost/ (secure, CORS-enabled, serving the embedded web UI under its policy),
// persistent website data under the application data directory, the invoke bridge, the plug-in
// registry and the single-instance guard. This header carries no GTK types; only the desktop
// program's entry includes it.
#pragma once

#include <memory>

#include "shell/desktop_shell.h"

namespace morvid::shell::gtk {

class GtkApp;

class GtkShell final : public DesktopShell {
 public:
  GtkShell();
  ~GtkShell() override;

  AppHandle& app() override;
  void plugin(Plugin plugin) override;
  void invoke_handler(InvokeHandler handler) override;
  void setup(SetupHook hook) override;
  Status build(const config::AppContext& context) override;
  int run(RunEventHandler on_event) override;

 private:
  std::unique_ptr<GtkApp> app_;
};

}  // namespace morvid::shell::gtk
