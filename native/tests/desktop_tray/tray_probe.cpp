// A small GTK program that shows the real tray (Ayatana indicator) through the tray module, for
// the Xvfb test: it sets the status line once through update_tray_state and prints what the tray
// asks of the application ("event <name>"); the tray's quit entry ends it with code 0.
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>

#include "lib/dispatcher.h"
#include "shell/app_handle.h"
#include "shell/gtk/tray_gtk.h"
#include "shell/runtime.h"
#include "tray/tray.h"

using namespace morvid;

namespace {

class ProbeApp : public shell::AppHandle {
 public:
  Status emit(std::string_view event, const nlohmann::ordered_json&) override {
    std::printf("event %.*s\n", static_cast<int>(event.size()), event.data());
    std::fflush(stdout);
    return {};
  }
  shell::Runtime& runtime() override { return runtime_; }
  void run_on_main(std::function<void()> fn) override {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)));
  }
  shell::Window* window(std::string_view) override { return nullptr; }
  Result<shell::Window*> create_window(const shell::WindowSpec&) override { return make_error("no windows here"); }
  void exit(int code) override {
    code_ = code;
    gtk_main_quit();
  }
  void restart() override { exit(0); }
  shell::TrayBackend* tray_backend() override { return backend_.get(); }
  int code() const { return code_; }

 private:
  shell::Runtime runtime_{2, 1};
  std::unique_ptr<shell::TrayBackend> backend_ = shell::gtk::make_gtk_tray_backend();
  int code_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ProbeApp app;
  if (auto built = tray::build_tray(app); !built) {
    std::fprintf(stderr, "tray failed: %s\n", built.error().c_str());
    return 3;
  }
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  lib::Invocation call;
  call.name = "update_tray_state";
  call.payload = nlohmann::json{{"trayState", argc > 1 ? argv[1] : "conflict"}};
  call.respond = [](lib::CommandOutput out) {
    std::printf("%s\n", out ? ("state " + out->dump()).c_str() : ("state error " + out.error()).c_str());
    std::fflush(stdout);
  };
  dispatcher.invoke(app, std::move(call));
  gtk_main();
  app.runtime().stop();
  return app.code();
}
