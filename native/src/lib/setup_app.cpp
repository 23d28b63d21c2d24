/*
 * Start-up runs here as one sequence on the caller's thread: tray, heartbeat, version check, and
 * the first error returned as a Status ends it. The version check rests on a record file in the
 * application's data folder: it is read, compared with the running version and written last, so a
 * check that fails halfway is repeated at the next start. The notice outlives the check, because a
 * detached thread waits and then posts the close to the main loop.
 */
#include "lib/setup_app.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/atomic_file.h"
#include "commands/os_error.h"
#include "commands/pending_migration.h"
#include "common/json_utf8.h"
#include "common/log.h"
#include "config/app_config.h"
#include "mdns/heartbeat.h"
#include "shell/app_handle.h"
#include "tray/tray.h"

namespace morvid::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "morvid_lib";

void log_line(log::Level level, std::string_view action, const std::string& detail) {
  nlohmann::ordered_json line = {{"context", "setup"}, {"action", action}, {"error", detail}};
  log::write(level, kLogTarget, "[Morvid] " + line.dump());
}

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  // An empty file sets the fail bit on content, not on in, so it gives an empty string and not
  // none.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = content.str();
  if (!morvid::json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Leading and trailing white space, ASCII and the Unicode spaces, removed.
std::string trim_white_space(std::string_view s) {
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // Takes one space off the chosen end and says whether it did. Multi-byte spaces are matched
  // whole, so no character is cut in two: U+3000 goes as three bytes. A recorded "1.4.2\n" becomes
  // "1.4.2", so a line end alone is no version change.
  const auto strip_one = [&](bool front) {
    if (s.empty()) return false;
    const char c = front ? s.front() : s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      front ? s.remove_prefix(1) : s.remove_suffix(1);
      return true;
    }
    for (auto u : kUnicodeSpaces) {
      if (front ? s.starts_with(u) : s.ends_with(u)) {
        front ? s.remove_prefix(u.size()) : s.remove_suffix(u.size());
        return true;
      }
    }
    return false;
  };
  while (strip_one(true)) {
  }
  while (strip_one(false)) {
  }
  return std::string(s);
}

shell::WindowSpec notice_window_spec() {
  shell::WindowSpec spec;
  spec.label = kNoticeWindowLabel;
  spec.url = "installer-progress.html";
  spec.title = "Morvid";
  spec.width = 420;
  spec.height = 180;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.center = true;
  return spec;
}

// The notice's page closes itself after 3 s; this closes it at the latest after the delay.
void close_installer_progress_after_delay(shell::AppHandle& app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // The window is looked up only when the task runs, since its page may have closed it by then.
  // app is captured by reference, so the handle must outlive the sleeping thread and the posted
  // task.
  app.run_on_main([&app] {
    if (shell::Window* w = app.window(kNoticeWindowLabel)) w->close();
  });
}

void show_notice_window(shell::AppHandle& app, std::chrono::milliseconds close_after) {
  auto window = app.create_window(notice_window_spec());
  if (!window) {
    log_line(log::Level::Warn, "notice-window-failed", window.error());
    return;
  }
  try {
    std::thread([&app, close_after] { close_installer_progress_after_delay(app, close_after); }).detach();
  } catch (const std::system_error& e) {
    log_line(log::Level::Warn, "notice-window-failed", e.what());
  }
}

}  // namespace

SetupOptions default_setup_options() { return SetupOptions{config::Identity{}.version, kNoticeCloseAfter}; }

Status post_update_check(shell::AppHandle& app, const SetupOptions& options) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error("failed to create " + dir->string() + ": " + commands::os_error_text(ec));

  const fs::path last_seen = *dir / kLastSeenVersionFile;
  // No readable record, as on a first start, counts as no update: no marker and no notice, and the
  // running version is recorded below.
  if (auto recorded = read_utf8_file(last_seen)) {
    const std::string previous = trim_white_space(*recorded);
    if (previous != options.running_version) {
      // A marker is named only after a well-formed version, so its name can never leave the
      // directory or be one the marker commands refuse.
      if (commands::is_marker_version(previous)) {
        const fs::path marker = *dir / (std::string(commands::kPendingMigrationPrefix) + previous);
        // The marker is named after the old version and holds the new one: with 1.4.2 recorded and
        // 1.5.0 running, the name ends in "1.4.2" and the content is "1.5.0".
        if (auto s = commands::write_file_atomically(marker, options.running_version); !s) return s;
        show_notice_window(app, options.notice_close_after);
      } else {
        log_line(log::Level::Warn, "last-seen-version-malformed", "no pending-migration marker written");
      }
    }
  }
  return commands::write_file_atomically(last_seen, options.running_version);
}

Status setup_app(shell::AppHandle& app) { return setup_app(app, default_setup_options()); }

Status setup_app(shell::AppHandle& app, const SetupOptions& options) {
  if (auto tray = tray::build_tray(app); !tray) log_line(log::Level::Warn, "tray-failed", tray.error());
  tray::ensure_tray_records(app);
  // Returned before the version check, so the record stays untouched; run_app puts its own prefix
  // before this text and ends the process.
  if (auto started = mdns::start_heartbeat_thread(app); !started) {
    return make_error("Failed to spawn heartbeat thread: " + started.error());
  }
  return post_update_check(app, options);
}

}  // namespace morvid::lib
