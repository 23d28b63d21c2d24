// Desktop notifications through libnotify on the session bus: the notification plug-in's notify
// and the web view's own Notification constructor (the desktop shell routes it here). A tag
// names a notification: a second one with the same tag replaces the first on screen.
#pragma once

#include <string>

#include "common/result.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::string tag;
};

// Shows it (blocking on the session bus; any thread). Fails when no notification service answers.
Status show_desktop_notification(const DesktopNotification& notification);

void add_notification_operations(PluginRegistry& registry);

}  // namespace morvid::shell::plugins
