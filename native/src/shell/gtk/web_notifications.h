// The web view's own Notification API in the desktop program: permission is granted to pages of
// the program's own origin (at start, so Notification.permission already reads "granted" when the
// layout mounts, and on request), and every notification a page shows goes through libnotify
// like the notification plug-in's.
#pragma once

#include <webkit2/webkit2.h>

namespace morvid::shell::gtk {

// On the context, before its first web view.
void grant_web_notifications(WebKitWebContext* context, const char* origin_uri);
// On each web view.
void route_web_notifications(WebKitWebView* view, const char* origin_prefix);

}  // namespace morvid::shell::gtk
