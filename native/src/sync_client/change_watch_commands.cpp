/*
 * Checks the web UI's watch arguments, gathers them into one WatchTarget and hands it to the app's
 * single ChangeWatcher, whose hints go back to the UI as events. A start validates its arguments
 * before touching the watcher, so a refused call leaves a running watch as it was. A stop only
 * looks the watcher up and never creates one.
 */
#include "sync_client/change_watch_commands.h"

#include <algorithm>
#include <mutex>

#include "lib/dispatcher.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync_client/hub_query.h"
#include "sync_client/hub_request.h"

namespace morvid::sync_client {

namespace {

using boost::asio::awaitable;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kStartCommand = "lan_sync_watch_start";

Error bad_argument(std::string_view key, std::string_view why) {
  return make_error("invalid args `" + std::string(key) + "` for command `" + std::string(kStartCommand) +
                    "`: " + std::string(why));
}

// The app's watcher, held as one of its managed records: it goes with the app's other records
// when the app ends, after the runtime its streams run on has stopped.
struct ChangeWatchRecord {
  // The sink keeps a reference to the app, so the app must outlive the watcher. It runs under the
  // lock that stop() also takes: stopping the watcher from inside it would deadlock.
  explicit ChangeWatchRecord(shell::AppHandle& app)
      : watcher(app.runtime().io().get_executor(),
                [&app](const WatchTarget& target, std::string_view collection, HintReason reason) {
                  (void)app.emit(kSyncHintEvent, ordered{{"collection", collection},
                                                         {"hubBaseUrl", target.hub_base_url},
                                                         {"reason", hint_reason_name(reason)}});
                }) {}
  ChangeWatcher watcher;
};

}  // namespace

// Only a null pointer means the default list; a JSON null is refused as a non-array. An empty
// array passes and gives a watch with no streams.
Result<std::vector<std::string>> watch_collections(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (value == nullptr) {
    for (std::string_view name : replicated_collections()) out.emplace_back(name);
    return out;
  }
  if (!value->is_array()) return bad_argument("collections", "expected an array of collection names");
  for (const auto& item : *value) {
    if (!item.is_string()) return bad_argument("collections", "expected an array of collection names");
    const auto& name = item.get_ref<const std::string&>();
    if (!is_replicated_collection(name)) return bad_argument("collections", "`" + name + "` is not a replicated collection");
    // The watcher opens one stream per listed name, so a repeat would double the hints: a, b, a
    // becomes a, b.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

ChangeWatcher& app_change_watcher(shell::AppHandle& app) {
  // Two first calls at once must not both register the record.
  static std::mutex making;
  std::lock_guard lock(making);
  if (auto* record = app.states().try_get<ChangeWatchRecord>()) return record->watcher;
  return app.states().manage<ChangeWatchRecord>(app).watcher;
}

void bind_change_watch_commands(lib::Dispatcher& d) {
  d.bind_task(kStartCommand, [](lib::CommandArgs args, lib::CommandContext ctx) -> awaitable<lib::CommandOutput> {
    auto collections = watch_collections(args.get("collections"));
    if (!collections) co_return std::move(collections).take_error();
    WatchTarget target;
    target.hub_base_url = args.text("hubBaseUrl");
    // Only the address is checked here. Left to the streams, a bad one would show up just as log
    // lines and endless retries.
    if (auto where = request_target(target.hub_base_url, "/"); !where) co_return bad_argument("hubBaseUrl", where.error());
    target.clinic_id = args.text("clinicId");
    target.device_id = args.opt_text("deviceId");
    target.collections = std::move(*collections);
    // Built before the target is moved away on the next line.
    ordered answer{{"collections", target.collections}};
    app_change_watcher(ctx.app).watch(std::move(target));
    co_return answer;
  });
  // The record stays registered after a stop, so a later start reuses the same watcher.
  d.bind_task("lan_sync_watch_stop", [](lib::CommandArgs, lib::CommandContext ctx) -> awaitable<lib::CommandOutput> {
    // Nothing to stop when no watcher was ever made.
    if (auto* record = ctx.app.states().try_get<ChangeWatchRecord>()) record->watcher.stop();
    co_return ordered(nullptr);
  });
}

}  // namespace morvid::sync_client
