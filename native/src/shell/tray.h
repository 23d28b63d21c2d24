// The tray boundary: the notification-area icon with its menu, as the shell offers it. No
// platform types here; the desktop backend implements it (shell/gtk/tray_gtk.cpp) and tests use
// a recording fake. AppHandle::tray_backend() gives the backend, or null where there is no tray.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvid::shell {

// One entry of the tray menu: a text entry with an id, or a separator.
struct TrayMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual std::string id() const = 0;
  // Runs on the event-loop thread.
  virtual Status set_text(std::string_view text) = 0;
};

enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Pressed, Released };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Released;
};

struct TrayIconSpec {
  std::string id;
  std::span<const std::uint8_t> png;  // the icon image, decoded by the backend
  std::string tooltip;
  std::vector<std::shared_ptr<TrayMenuItem>> menu;  // in menu order
  bool show_menu_on_left_click = false;
  // Called on the event-loop thread with the chosen entry's id.
  std::function<void(std::string_view id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Runs on the event-loop thread.
  virtual Status set_tooltip(std::string_view text) = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // All three run on the event-loop thread.
  virtual Result<std::shared_ptr<TrayMenuItem>> create_menu_item(const TrayMenuEntry& entry) = 0;
  // Decodes the image and shows the icon with its menu; fails with the shell's text.
  virtual Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconSpec& spec) = 0;
  // The icon built with that id, while it exists.
  virtual std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) = 0;
};

}  // namespace morvid::shell
