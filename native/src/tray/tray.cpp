/*
 * Builds the tray menu and icon and routes their events to the main window, to the frontend or to
 * program exit. build_tray stores the status item in the app's state, and update_tray_state later
 * fetches it there to change its text. Changes to the tray from that command are run on the
 * event-loop thread through call_on_main, because the command itself is a task on another
 * executor.
 */
#include "tray/tray.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "tray/main_thread_call.h"
#include "tray/tray_icon_png.h"
#include "tray/tray_records.h"
#include "tray/tray_state.h"

namespace morvid::tray {

const std::vector<shell::TrayMenuEntry>& tray_menu_entries() {
  // The ids tie the entries to the code: on_tray_menu_event compares them, and build_tray finds
  // the status line by its id. Separators have no id.
  static const std::vector<shell::TrayMenuEntry> entries = {
      {"open", "Open Morvid", true, false},
      {"", "", true, true},
      {"status", std::string(status_text(TrayState::NoDevices)), false, false},
      {"backup", "Backup Now", true, false},
      {"pair", "Pair Device...", true, false},
      {"", "", true, true},
      {"quit", "Quit", true, false},
  };
  return entries;
}

void ensure_tray_records(shell::AppHandle& app) {
  // The first record registered wins. If this ran before build_tray, the empty item would stay and
  // the status line would never be updated.
  if (!app.states().try_get<TrayStatusItem>()) app.states().manage<TrayStatusItem>();
}

Status build_tray(shell::AppHandle& app) {
  shell::TrayBackend* backend = app.tray_backend();
  if (backend == nullptr) return make_error("this desktop offers no tray");

  std::vector<std::shared_ptr<shell::TrayMenuItem>> items;
  std::shared_ptr<shell::TrayMenuItem> status;
  for (const auto& entry : tray_menu_entries()) {
    auto item = backend->create_menu_item(entry);
    if (!item) return std::move(item).take_error();
    // Copied before the item is moved into the list, so both the menu and the state record share
    // the one status item.
    if (entry.id == "status") status = *item;
    items.push_back(std::move(*item));
  }
  if (!app.states().try_get<TrayStatusItem>()) app.states().manage<TrayStatusItem>(TrayStatusItem{status});

  shell::TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  spec.png = tray_icon_png();
  spec.tooltip = tooltip_text(TrayState::NoDevices);
  spec.menu = std::move(items);
  // A left click is left free for on_tray_icon_event, which opens the main window.
  spec.show_menu_on_left_click = false;
  // Both callbacks hold app by reference, so app must outlive the icon.
  spec.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  auto icon = backend->create_icon(spec);
  if (!icon) return std::move(icon).take_error();
  if (!app.states().try_get<TrayIconHandle>()) app.states().manage<TrayIconHandle>(TrayIconHandle{*icon});
  return {};
}

void show_main_window(shell::AppHandle& app) {
  shell::Window* main = app.window(kMainWindowLabel);
  if (main == nullptr) return;
  main->unminimize();
  main->show();
  main->set_focus();
}

void on_second_instance(shell::AppHandle& app) { show_main_window(app); }

// The close of the main window is stopped even when the window can no longer be found. Quitting
// goes through the menu's app.exit, not through closing this window.
bool on_close_requested(shell::AppHandle& app, std::string_view window_label) {
  if (window_label != kMainWindowLabel) return false;
  if (shell::Window* main = app.window(kMainWindowLabel)) main->hide();
  return true;
}

void on_tray_menu_event(shell::AppHandle& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "pair" || id == "backup") {
    const char* event = id == "pair" ? "tray-pair-device" : "tray-backup-now";
    // A menu click has no caller to report to, so a failed emit is only logged.
    if (auto s = app.emit(event, nullptr); !s) {
      log::print_stderr(std::string("[Morvid] failed to emit ") + event + ": " + s.error());
    }
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Acting on the release alone shows the window once per click, not once for the press and again
  // for the release.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::TrayMouseButton::Left &&
      event.state == shell::TrayButtonState::Released) {
    show_main_window(app);
  }
}

namespace {

// Tooltip first, then the status line; each change runs on the event-loop thread and is waited for.
boost::asio::awaitable<lib::CommandOutput> update_tray_state(lib::CommandArgs args, lib::CommandContext ctx) {
  shell::AppHandle& app = ctx.app;
  const TrayState state = *parse_tray_state(args.text("trayState"));
  // The task keeps its own shared pointer to the item, so the item stays alive across the
  // suspensions. The record must have been registered by then, even if it is empty.
  std::shared_ptr<shell::TrayMenuItem> item = app.states().get<TrayStatusItem>().item;

  // Named callables, not temporaries, across each suspension (GCC 12 may destroy temporaries of
  // a co_await full-expression twice).
  std::function<Status()> set_tooltip = [&app, state]() -> Status {
    shell::TrayBackend* backend = app.tray_backend();
    // A missing backend or icon counts as success, so the command also works on a desktop without
    // a tray.
    if (backend == nullptr) return {};
    auto icon = backend->icon_by_id(kTrayIconId);
    if (!icon) return {};
    return icon->set_tooltip(tooltip_text(state));
  };
  Status tooltip = co_await call_on_main(app, std::move(set_tooltip));
  // A tooltip failure ends the command before the status line is touched. If the text fails later,
  // the new tooltip stays in place.
  if (!tooltip) co_return make_error(tooltip.error());

  std::function<Status()> set_text = [item, state]() -> Status {
    if (!item) return {};
    return item->set_text(status_text(state));
  };
  Status text = co_await call_on_main(app, std::move(set_text));
  if (!text) co_return make_error(text.error());
  co_return nlohmann::json(nullptr);
}

}  // namespace

void bind_tray_commands(lib::Dispatcher& dispatcher) { dispatcher.bind_task("update_tray_state", update_tray_state); }

}  // namespace morvid::tray
