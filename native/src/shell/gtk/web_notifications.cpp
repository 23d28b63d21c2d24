/*
 * Connects WebKit's notification signals to the desktop notification service, for the program's
 * own pages only. One handler on the context grants the origin in advance; two on each view answer
 * later permission requests and take over the display. Both view handlers compare the view's
 * current address with the prefix given at connect time.
 */
#include "shell/gtk/web_notifications.h"

#include <thread>

#include <string>
#include <string_view>

#include "common/log.h"
#include "shell/plugins/notification_plugin.h"

namespace morvid::shell::gtk {

namespace {

void on_initialize_permissions(WebKitWebContext* context, gpointer data) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(static_cast<const char*>(data));
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  // g_list_free releases the list but not its elements, so the origin needs its own unref.
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

// A view that has no address yet counts as foreign.
bool own_page(WebKitWebView* view, const char* prefix) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // the default: denied
  if (own_page(view, static_cast<const char*>(data))) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  // TRUE says the request has been answered, whether allowed or denied.
  return TRUE;
}

gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification, gpointer data) {
  if (!own_page(view, static_cast<const char*>(data))) return TRUE;  // dropped
  // The texts are copied because WebKit owns the returned strings and the thread below can outlive
  // this call.
  plugins::DesktopNotification n;
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const char* tag = webkit_notification_get_tag(notification);
  n.title = title != nullptr ? title : "";
  n.body = body != nullptr ? body : "";
  n.tag = tag != nullptr ? tag : "";
  // The session bus call may block; it runs off the event loop.
  std::thread([n = std::move(n)] {
    if (auto s = plugins::show_desktop_notification(n); !s) {
      log::write(log::Level::Warn, "morvid_shell", std::string("[Morvid] notification failed: ") + s.error());
    }
  }).detach();
  // Tells WebKit that the notification is handled, so it does not show one itself. The thread's
  // result comes too late to return and is logged on failure.
  return TRUE;
}

}  // namespace

// The pointer is stored, not the text, so the string must outlive the signal connection; the same
// holds for the prefix in route_web_notifications().
void grant_web_notifications(WebKitWebContext* context, const char* origin_uri) {
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_permissions),
                   const_cast<char*>(origin_uri));
}

void route_web_notifications(WebKitWebView* view, const char* origin_prefix) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), const_cast<char*>(origin_prefix));
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), const_cast<char*>(origin_prefix));
}

}  // namespace morvid::shell::gtk
