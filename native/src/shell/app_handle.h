// The shell boundary. Modules reach the desktop shell only through AppHandle: events to the web
// UI, managed state by type, the application paths, windows by label, exit and restart.
// Two backends implement it: gtk/ (the real desktop) and headless/ (tests and morvid-node).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/state_registry.h"

namespace morvid::shell {

class Runtime;
class TrayBackend;

struct WindowSpec {
  std::string label;
  std::string url;  // path in the asset table, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;
  virtual bool is_visible() const = 0;
  // Opens the system print dialog for this window's web view.
  virtual Status print() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to every web view; payload is any JSON value, sent with its members in the order it
  // holds them (a plain json value converts, sorted).
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  StateRegistry& states() { return states_; }
  template <class T>
  T& state() { return states_.get<T>(); }

  virtual Runtime& runtime() = 0;
  // Runs fn on the event-loop thread (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Per-user application data directory ($XDG_DATA_HOME/com.morvid.clinic).
  virtual Result<std::filesystem::path> app_data_dir() const;
  virtual Result<std::filesystem::path> app_log_dir() const;
  virtual Result<std::filesystem::path> document_dir() const;

  virtual Window* window(std::string_view label) = 0;
  virtual Result<Window*> create_window(const WindowSpec& spec) = 0;

  // The notification-area icon service; null where the backend has none (headless).
  virtual TrayBackend* tray_backend() { return nullptr; }

  // Ends the event loop; the process exits with code.
  virtual void exit(int code) = 0;

  // The orderly end of the application, once its event loop has ended and whatever else the
  // runtime's tasks may call is still alive: the shared runtime's workers are stopped and joined,
  // then the managed records are released (newest first) while the runtime's timer and socket
  // services still exist. The runtime itself goes with the backend. Idempotent; the backends'
  // destructors call it too.
  void shutdown();
  // Releases the single-instance guard and starts the same program again.
  virtual void restart() = 0;

 private:
  StateRegistry states_;
};

}  // namespace morvid::shell
