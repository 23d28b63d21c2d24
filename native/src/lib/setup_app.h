// setup_app: the setup hook the shell runs once on the event-loop thread when the loop starts.
// It builds the tray, starts the discovery heartbeat, and after an update leaves the
// pending-migration marker and shows the short post-update notice.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::lib {

inline constexpr const char* kLastSeenVersionFile = ".last-seen-version";
inline constexpr const char* kNoticeWindowLabel = "installer-progress";
inline constexpr std::chrono::milliseconds kNoticeCloseAfter{3500};

struct SetupOptions {
  std::string running_version;  // the compiled configuration's version
  std::chrono::milliseconds notice_close_after = kNoticeCloseAfter;
};
SetupOptions default_setup_options();

// An error is fatal to start-up. A tray or notice window that cannot be built is logged and
// start-up goes on.
Status setup_app(shell::AppHandle& app);
Status setup_app(shell::AppHandle& app, const SetupOptions& options);

// The post-update check alone: compares ".last-seen-version" with the running version, writes
// the marker and opens the notice after a change, and records the running version.
Status post_update_check(shell::AppHandle& app, const SetupOptions& options);

}  // namespace morvid::lib
