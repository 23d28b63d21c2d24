/*
 * Binds the discovery commands to the dispatcher and adapts each to the functions that do the
 * work: arguments are read by name, and the outcome becomes JSON or an error. The mDNS browse and
 * the LAN test block, so they go through run_blocking, while the parallel collection is awaited
 * directly. Commands share the state behind mdns_state, whose mutex is taken where its fields are
 * touched here.
 */
#include "mdns/mdns_commands.h"

#include <nlohmann/json.hpp>

#include "lib/dispatcher.h"
#include "mdns/advertise.h"
#include "mdns/blocking_task.h"
#include "mdns/collect.h"
#include "mdns/find_clinic.h"
#include "mdns/lan_test.h"
#include "mdns/mdns_browse.h"
#include "mdns/mdns_events.h"
#include "mdns/mdns_log.h"
#include "mdns/roles.h"
#include "shell/app_handle.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutput;
using nlohmann::json;
using Task = boost::asio::awaitable<CommandOutput>;

namespace {

// Success carries no data and is answered with JSON null; a failure keeps its text.
CommandOutput null_or_error(const Status& s) {
  if (!s) return make_error(s.error());
  return json(nullptr);
}

Task start_mdns_advertising(CommandArgs args, CommandContext ctx) {
  const auto port = static_cast<std::uint16_t>(args.u64("port"));
  const std::string clinic_id = args.text("clinicId");
  // A caller that leaves isPrimary out advertises as primary.
  const bool primary = args.opt_boolean("isPrimary").value_or(true);
  const std::string device_id = args.opt_text("deviceId").value_or("");
  Status advertised = advertise_hub(mdns_state(ctx.app), port, clinic_id, primary, device_id, true);
  // A failure goes out on three ways: the log, an event to the app and the error of the command
  // itself.
  if (!advertised) {
    log_mdns_warn("mDNS advertising failed: " + advertised.error());
    (void)emit_mdns_error(ctx.app, advertised.error(), "advertising");
  }
  co_return null_or_error(advertised);
}

// Collects hubs, looks for a collision, has a suspected one confirmed and then stores and
// announces the outcome. The mutex is taken in two short blocks and not held across a co_await:
// other commands would be blocked for the whole collection, and a std::mutex must be unlocked by
// the thread that locked it, which a resumed coroutine need not be on.
Task check_hub_collision(CommandArgs args, CommandContext ctx) {
  const std::string clinic_id = args.text("clinicId");
  MdnsLock& state = mdns_state(ctx.app);
  std::optional<std::string> own;
  {
    std::lock_guard guard(state.mutex);
    // An unset device id is passed on as no id, not as an empty text to compare with.
    if (!state.value.device_id.empty()) own = state.value.device_id;
  }
  auto collecting = collect_hubs_parallel(ctx.app.runtime());
  CollectResult collected = co_await std::move(collecting);
  // Copied first because the collection is moved into the verdict below, and the confirmation
  // still needs the records.
  std::vector<HubRecord> heard = collected.records;
  auto verdict = collision_from_browse(std::move(collected), clinic_id, own);
  if (!verdict) co_return make_error(verdict.error());
  if (*verdict) {
    // Only a hub that answers at its address is another hub to yield to.
    auto confirming = answering_colliding_hub(std::move(heard), clinic_id, own);
    *verdict = co_await std::move(confirming);
  }
  {
    // Written for either outcome, so a check that finds no collision clears the flag of an earlier
    // one. The confirmation may have emptied the verdict by now.
    std::lock_guard guard(state.mutex);
    state.value.collision_detected = verdict->has_value();
  }
  if (*verdict) (void)emit_collision_hub_error(ctx.app, **verdict);
  co_return json(verdict->has_value());
}

Task browse_all_hubs(CommandArgs, CommandContext ctx) {
  auto job = [] { return browse_all_hubs_mdns(); };
  auto browsing = run_blocking<Result<std::vector<HubRecord>>>(ctx.app.runtime(), std::move(job));
  auto browsed = co_await std::move(browsing);
  // Two layers of result: the outer one fails when the task itself could not deliver, the inner
  // one when the browse reported an error, whose text is passed on unchanged.
  if (!browsed) co_return make_error("Hub discovery task failed: " + browsed.error());
  if (!*browsed) co_return make_error(browsed->error());
  nlohmann::ordered_json line;
  line["context"] = "mdns";
  line["action"] = "browse_all_hubs";
  line["found"] = (*browsed)->size();
  log_mdns_object(line);
  co_return hub_records_json(**browsed);
}

Task browse_all_hubs_parallel(CommandArgs, CommandContext ctx) {
  auto collecting = collect_hubs_parallel(ctx.app.runtime());
  CollectResult collected = co_await std::move(collecting);
  // A missing UDP leg is logged but does not fail the command; the records that were collected are
  // still returned.
  if (!collected.udp_ok) {
    log_mdns_action_warn("browse_all_hubs_parallel_udp_blind", "UDP leg unavailable — result is mDNS-only this pass");
  }
  co_return hub_records_json(collected.records);
}

Task browse_for_clinic_command(CommandArgs args, CommandContext ctx) {
  std::string clinic_id = args.text("clinicId");
  auto finding = browse_for_clinic(ctx.app.runtime(), std::move(clinic_id));
  auto hub = co_await std::move(finding);
  // Finding no hub is an ordinary answer, null, and not an error.
  co_return hub ? hub_record_json(*hub) : nlohmann::ordered_json(nullptr);
}

Task run_lan_discovery_test(CommandArgs args, CommandContext ctx) {
  // The job owns its copy of the clinic id, so it holds no reference into this coroutine's frame
  // while it runs elsewhere.
  auto job = [clinic_id = args.text("clinicId")] { return lan_discovery_test(clinic_id); };
  auto testing = run_blocking<Result<LanDiscoveryTestResult>>(ctx.app.runtime(), std::move(job));
  auto tested = co_await std::move(testing);
  if (!tested) co_return make_error("LAN discovery test task failed: " + tested.error());
  if (!*tested) co_return make_error(tested->error());
  co_return lan_test_json(**tested);
}

}  // namespace

void bind_mdns_commands(lib::Dispatcher& d) {
  d.bind_task("start_mdns_advertising", start_mdns_advertising);
  d.bind_task("stop_mdns_advertising", [](CommandArgs, CommandContext ctx) -> Task {
    stop_advertising_locked(mdns_state(ctx.app));
    co_return json(nullptr);
  });
  d.bind_task("check_hub_collision", check_hub_collision);
  d.bind_task("browse_all_hubs", browse_all_hubs);
  d.bind_task("browse_all_hubs_parallel", browse_all_hubs_parallel);
  d.bind_task("browse_for_clinic", browse_for_clinic_command);
  d.bind_task("promote_to_primary", [](CommandArgs, CommandContext ctx) -> Task {
    co_return null_or_error(promote_to_primary(ctx.app));
  });
  d.bind_task("demote_to_secondary", [](CommandArgs, CommandContext ctx) -> Task {
    co_return null_or_error(demote_to_secondary(ctx.app));
  });
  d.bind_task("run_lan_discovery_test", run_lan_discovery_test);
  // Bound as a plain function and not as a coroutine, since the answer is computed without
  // awaiting anything.
  d.bind_now("has_lan_liveness", [](const CommandArgs& args, CommandContext&) -> CommandOutput {
    return json(has_lan_liveness(args.text("hostIp")));
  });
}

}  // namespace morvid::mdns
