/*
 * Shows notifications through libnotify and answers the permission operations with fixed values.
 * notify reads its arguments on the calling thread and hands a copy to run_blocking, because
 * showing waits on the session bus. Tagged notifications stay in a process-wide map, and the lock
 * taken for the whole of show_desktop_notification covers both that map and libnotify.
 */
#include "shell/plugins/notification_plugin.h"

#include <libnotify/notify.h>

#include <map>
#include <mutex>

#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

using nlohmann::json;

namespace {

// libnotify is not thread-safe: every use goes through this lock. Notifications shown with a tag
// are kept, so that the next one with that tag updates the same bubble.
std::mutex& notify_mutex() {
  static std::mutex m;
  return m;
}
// The map owns one reference to each notification in it.
std::map<std::string, NotifyNotification*>& by_tag() {
  static std::map<std::string, NotifyNotification*> tags;
  return tags;
}

// Takes ownership of error, which may be null; the message is copied before the error is freed.
Status error_status(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return make_error("failed to show the notification: " + text);
}

Result<DesktopNotification> notification_of(const PluginArgs& a) {
  const json& raw = a.raw();
  // The fields may sit in an "options" object or directly in the arguments. Only the title is
  // required: a body or tag that is not a text is ignored.
  const json& options = raw.contains("options") && raw["options"].is_object() ? raw["options"] : raw;
  if (!options.contains("title") || !options["title"].is_string()) return a.invalid("title must be a text");
  DesktopNotification n;
  n.title = options["title"].get<std::string>();
  if (options.contains("body") && options["body"].is_string()) n.body = options["body"].get<std::string>();
  if (options.contains("tag") && options["tag"].is_string()) n.tag = options["tag"].get<std::string>();
  return n;
}

PluginOperation answer(json value) {
  return [value = std::move(value)](AppHandle&, const json&, PluginReply reply) { reply(value); };
}

}  // namespace

Status show_desktop_notification(const DesktopNotification& n) {
  std::lock_guard lock(notify_mutex());
  // The first notification initialises libnotify; later ones find it ready. Both calls need the
  // lock held above.
  if (!notify_is_initted() && !notify_init("Morvid")) return make_error("failed to show the notification: no notification service");
  NotifyNotification* shown = nullptr;
  if (!n.tag.empty()) {
    auto it = by_tag().find(n.tag);
    if (it != by_tag().end()) {
      shown = it->second;
      // This changes only the local object; the bubble on screen follows with the show call below.
      notify_notification_update(shown, n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(), nullptr);
    }
  }
  const bool fresh = shown == nullptr;
  if (fresh) shown = notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    // On failure only a new notification is released. A reused one still belongs to the map, which
    // would be left with a dangling pointer.
    if (fresh) g_object_unref(shown);
    return error_status(error);
  }
  // An untagged notification is finished with once shown; a new tagged one hands its reference to
  // the map.
  if (n.tag.empty()) g_object_unref(shown);
  else if (fresh) by_tag()[n.tag] = shown;
  return {};
}

void add_notification_operations(PluginRegistry& registry) {
  registry.add_operation("notification", "notify", [](AppHandle& app, const json& args, PluginReply reply) {
    auto n = notification_of(PluginArgs(PluginCommand{"notification", "notify"}, args));
    if (!n) return reply(std::move(n).take_error());
    run_blocking(app, std::move(reply), [n = *n]() -> Result<json> {
      if (auto s = show_desktop_notification(n); !s) return std::move(s).take_error();
      return json(nullptr);
    });
  });
  // The program shows its reminders without asking: notifications count as granted.
  registry.add_operation("notification", "is_permission_granted", answer(json(true)));
  registry.add_operation("notification", "request_permission", answer(json("granted")));
  registry.add_operation("notification", "permission_state", answer(json("granted")));
  registry.add_operation("notification", "check_permissions", answer(json{{"display", "granted"}}));
}

}  // namespace morvid::shell::plugins
