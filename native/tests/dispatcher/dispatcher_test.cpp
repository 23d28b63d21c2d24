// The dispatcher's argument rules, through the real command table, with their exact texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/dispatcher.h"
#include "shell/headless/headless_app.h"
#include "tray/tray_records.h"

using namespace morvid;
using nlohmann::json;

namespace {

// One row of the rule table. A braced list of pairs that each start with a string becomes a JSON
// object, which is why a real array has to be spelled json::array.
struct Case {
  const char* command;
  json args;
  const char* expected;  // the error text, or "" when the arguments are taken
};

// Folds the result into one string so that a row can be checked with a single comparison: empty
// for accepted arguments, otherwise the error. A command absent from the table gives its own text,
// so a misspelt row fails as a mismatch instead of dereferencing null.
std::string taken(const char* command, const json& args) {
  const lib::CommandSpec* spec = lib::find_command(command);
  if (spec == nullptr) return std::string("no such command ") + command;
  auto r = lib::take_arguments(*spec, args);
  return r ? "" : r.error();
}

// No bodies run here; only the argument step is exercised. The texts are compared in full, so a
// change to any wording, quoting or number format in the dispatcher has to be made here too.
TEST(TakeArguments, FollowsTheTableRulesWithExactTexts) {
  // The numeric rows sit on the edges of their types. 65535 is the largest u16 and passes, while
  // 70000 is refused; 4294967296 is 2^32, one past the largest u32; 18446744073709551615 is 2^64-1
  // and still fits u64. An integer outside the range is an "invalid value", but a floating point
  // number is an "invalid type" even when it is whole, as 2.0 shows. A payload that is not an
  // object counts as having no keys: sha256_file then misses its path, while get_hub_status
  // accepts it.
  const Case cases[] = {
      // missing and null
      {"sha256_file", json::object(),
       "invalid args `path` for command `sha256_file`: command sha256_file missing required key path"},
      {"sha256_file", {{"path", nullptr}},
       "invalid args `path` for command `sha256_file`: invalid type: null, expected a string"},
      {"sha256_file", json::array({"x"}),
       "invalid args `path` for command `sha256_file`: command sha256_file missing required key path"},
      {"sha256_file", {{"Path", "/tmp/x"}},
       "invalid args `path` for command `sha256_file`: command sha256_file missing required key path"},
      // wrong types
      {"sha256_file", {{"path", 5}}, "invalid args `path` for command `sha256_file`: invalid type: integer `5`, expected a string"},
      {"sha256_file", {{"path", true}},
       "invalid args `path` for command `sha256_file`: invalid type: boolean `true`, expected a string"},
      {"set_hub_migrating", {{"migrating", "yes"}},
       "invalid args `migrating` for command `set_hub_migrating`: invalid type: string \"yes\", expected a boolean"},
      {"set_hub_migrating", {{"migrating", "a\"b\n"}},
       "invalid args `migrating` for command `set_hub_migrating`: invalid type: string \"a\\\"b\\n\", expected a boolean"},
      // rows is any JSON value, null included; only its absence is refused
      {"lan_sync_push", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "patients"}, {"rows", json::object()}}, ""},
      {"lan_sync_push", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "patients"}, {"rows", nullptr}}, ""},
      {"lan_sync_push", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "patients"}, {"rows", "text"}}, ""},
      {"lan_sync_push", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "patients"}},
       "invalid args `rows` for command `lan_sync_push`: command lan_sync_push missing required key rows"},
      {"start_sync_hub", {{"declaredSchemaVersions", json::array()}},
       "invalid args `declaredSchemaVersions` for command `start_sync_hub`: invalid type: sequence, expected a map"},
      {"start_sync_hub", {{"declaredSchemaVersions", {{"patients", -1}}}},
       "invalid args `declaredSchemaVersions` for command `start_sync_hub`: invalid value: integer `-1`, expected u32"},
      // fractions and ranges
      {"lan_sync_pull",
       {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "p"}, {"checkpointId", ""}, {"checkpointUpdatedAt", 1.5}, {"limit", 1}},
       "invalid args `checkpointUpdatedAt` for command `lan_sync_pull`: invalid type: floating point `1.5`, expected i64"},
      {"lan_sync_pull",
       {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "p"}, {"checkpointId", ""}, {"checkpointUpdatedAt", -1}, {"limit", 1}},
       ""},
      {"lan_sync_pull",
       {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "p"}, {"checkpointId", ""}, {"checkpointUpdatedAt", 0}, {"limit", 4294967296ULL}},
       "invalid args `limit` for command `lan_sync_pull`: invalid value: integer `4294967296`, expected u32"},
      {"start_sync_hub", {{"port", 70000}}, "invalid args `port` for command `start_sync_hub`: invalid value: integer `70000`, expected u16"},
      {"start_sync_hub", {{"port", -1}}, "invalid args `port` for command `start_sync_hub`: invalid value: integer `-1`, expected u16"},
      {"start_sync_hub", {{"port", 2.0}}, "invalid args `port` for command `start_sync_hub`: invalid type: floating point `2.0`, expected u16"},
      {"start_sync_hub", {{"port", 1e20}},
       "invalid args `port` for command `start_sync_hub`: invalid type: floating point `100000000000000000000.0`, expected u16"},
      {"start_sync_hub", {{"port", 65535}}, ""},
      {"lan_sync_digest", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "p"}, {"minUpdatedAt", 18446744073709551615ULL}}, ""},
      {"lan_sync_digest", {{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "p"}, {"maxUpdatedAt", -5}},
       "invalid args `maxUpdatedAt` for command `lan_sync_digest`: invalid value: integer `-5`, expected u64"},
      // optional null is absent; unknown members are ignored
      {"start_sync_hub", {{"port", nullptr}, {"clinicId", nullptr}}, ""},
      {"start_mdns_advertising", {{"port", 4242}, {"clinicId", "c"}, {"isPrimary", nullptr}}, ""},
      {"get_hub_status", {{"unrelated", 1}}, ""},
      {"get_hub_status", json("not an object"), ""},
      {"sha256_file", {{"path", "/x"}, {"extra", {1, 2}}}, ""},
      // argument order: the first failing key is reported
      {"device_auth_ensure_certificate", {{"deviceId", 1}},
       "invalid args `dbPassword` for command `device_auth_ensure_certificate`: command device_auth_ensure_certificate missing "
       "required key dbPassword"},
  };
  // The loop uses EXPECT and prints the command with its arguments, so one bad row is identified
  // and the remaining rows still run.
  for (const Case& c : cases) {
    EXPECT_EQ(taken(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
}

// A required key that takes any JSON must keep an explicit null apart from a missing key. Here has
// is true and the value is null, whereas a null given for an optional key is dropped, as the next
// test shows.
TEST(TakeArguments, PushRowsArriveAsTheyWereSent) {
  auto args = lib::take_arguments(*lib::find_command("lan_sync_push"),
                                  json{{"hubBaseUrl", "h"}, {"clinicId", "c"}, {"collection", "patients"}, {"rows", nullptr}});
  ASSERT_TRUE(args);
  ASSERT_TRUE(args->has("rows"));
  EXPECT_TRUE(args->json("rows").is_null());
}

// An optional key sent as null looks the same to a body as one never sent: has is false and the
// typed getter returns an empty optional. A body therefore needs no null check of its own.
TEST(TakeArguments, AbsentOptionalIsNotGivenAndValuesKeepTheirForm) {
  auto args = lib::take_arguments(*lib::find_command("start_sync_hub"), json{{"port", nullptr}, {"dbPassword", "  pw "}});
  ASSERT_TRUE(args);
  EXPECT_FALSE(args->has("port"));
  EXPECT_EQ(args->opt_text("dbPassword"), "  pw ");  // no trimming
  EXPECT_FALSE(args->opt_u64("port").has_value());
}

// Raw bytes carry no keys. A command with a required key refuses them with a text that names the
// payload form rather than a plain missing key, while get_hostname, which requires none, accepts
// them.
TEST(TakeArguments, RefusesABytesPayloadForEveryKeyedCommand) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto r = lib::take_arguments(*lib::find_command("sha256_file"), bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `path` for command `sha256_file`: command sha256_file expected a value for key path but the IPC call "
            "used a bytes payload");
  EXPECT_TRUE(lib::take_arguments(*lib::find_command("get_hostname"), bytes));
}

// The same bad value is sent before and after the record is registered. The first error concerns
// the missing record, which proves that the state lookup comes before the argument is examined.
TEST(TakeArguments, TrayStateNeedsTheRecordFirstThenAnExactName) {
  const auto& spec = *lib::find_command("update_tray_state");
  shell::StateRegistry states;
  auto r = lib::take_arguments(spec, json{{"trayState", "Conflict"}}, &states);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `state` on command `update_tray_state`. You must call `.manage()` before using this "
            "command");
  // From here the lookup succeeds and the calls below get as far as the argument itself.
  states.manage<tray::TrayStatusItem>();
  const std::string variants = "expected one of `synced`, `syncing`, `noDevices`, `disabled`, `conflict`, `backupOverdue`";
  r = lib::take_arguments(spec, json{{"trayState", "Conflict"}}, &states);
  ASSERT_FALSE(r);
  // Variant names are case-sensitive: "Conflict" is unknown although "conflict" is accepted at the
  // end. The message lists the names in a fixed order, so reordering them breaks this comparison.
  EXPECT_EQ(r.error(), "invalid args `trayState` for command `update_tray_state`: unknown variant `Conflict`, " + variants);
  r = lib::take_arguments(spec, json{{"trayState", "offline"}}, &states);
  EXPECT_EQ(r.error(), "invalid args `trayState` for command `update_tray_state`: unknown variant `offline`, " + variants);
  // A value that is not a string fails on its type before any name is compared, so the list of
  // variants does not appear.
  r = lib::take_arguments(spec, json{{"trayState", 3}}, &states);
  EXPECT_EQ(r.error(), "invalid args `trayState` for command `update_tray_state`: invalid type: integer `3`, expected a string");
  EXPECT_TRUE(lib::take_arguments(spec, json{{"trayState", "conflict"}}, &states));
}

// Pins the size of the table and which commands run in Now mode. Adding a command or changing the
// mode of one means updating this test as well.
TEST(CommandTable, HasThirtyEightCommandsNineOfThemNow) {
  const auto& table = lib::command_table();
  EXPECT_EQ(table.size(), 38u);
  std::set<std::string> now;
  for (const auto& c : table) {
    if (c.mode == lib::Mode::Now) now.insert(std::string(c.name));
  }
  // Comparing whole sets catches both a missing and a surplus name, and the order of the table
  // does not matter.
  EXPECT_EQ(now, (std::set<std::string>{"get_hostname", "print_webview", "restart_after_update", "generate_clinic_id_command",
                                         "read_pending_migration_marker", "delete_pending_migration_marker", "device_public_key",
                                         "device_auth_ensure_certificate", "has_lan_liveness"}));
}

// Runs calls through a dispatcher on a headless app and collects the answers.
class DispatchTest : public ::testing::Test {
 protected:
  // On failure value holds the error text as a JSON string, so tests compare value in both cases
  // and look at ok to tell them apart.
  struct Answer {
    bool ok;
    json value;
  };

  // Starts a call without waiting for its answer. A task can answer after this function has
  // returned, and from another thread, so done must do its own locking and whatever it refers to
  // must still exist then.
  void call(const lib::Dispatcher& d, std::string name, json args, std::function<void(Answer)> done) {
    lib::Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    // The callback is copied into respond because the parameter done is gone once call returns,
    // while the invocation may live on.
    inv.respond = [done](lib::CommandOutput out) {
      done(out ? Answer{true, *out} : Answer{false, json(out.error())});
    };
    d.invoke(app, std::move(inv));
  }

  // Turns the callback into a blocking call. If nothing arrives within ten seconds it returns a
  // failed Answer reading "no answer", so a lost reply fails the test instead of hanging it.
  Answer call_and_wait(const lib::Dispatcher& d, std::string name, json args = json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
    call(d, std::move(name), std::move(args), [&](Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      // Notifying with the mutex held keeps the waiter from returning, and so destroying cv, while
      // notify_all is still using it.
      cv.notify_all();
    });
    // The lock is taken only after call has returned, since an answer given inside call on this
    // thread would need the same mutex. The predicate then covers an answer that came before the
    // wait began.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer.value_or(Answer{false, "no answer"});
  }

  shell::HeadlessApp app;
};

// Checks the two entry points side by side. dispatch_command returns false for an unknown name and
// leaves respond untouched, so its caller can still deal with the call; invoke, used by
// call_and_wait, answers with the "not found" error itself.
TEST_F(DispatchTest, NamesMatchExactlyAndUnknownOnesAreNotHandled) {
  lib::Dispatcher d;
  for (const char* name : {"SHA256_FILE", "sha256_file ", "Sha256_file", "nope", ""}) {
    lib::Invocation inv;
    inv.name = name;
    bool answered = false;
    inv.respond = [&](lib::CommandOutput) { answered = true; };
    EXPECT_FALSE(d.dispatch_command(app, std::move(inv))) << name;
    EXPECT_FALSE(answered);
    auto a = call_and_wait(d, name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + std::string(name) + " not found");
  }
}

TEST_F(DispatchTest, BodiesRunOnlyAfterTheirArgumentsWereTaken) {
  lib::Dispatcher d;
  // Atomic because a task body may increment it on another thread than the one that reads it.
  std::atomic<int> runs{0};
  d.bind_now("delete_pending_migration_marker", [&](const lib::CommandArgs& a, lib::CommandContext&) -> lib::CommandOutput {
    ++runs;
    return json(a.text("fromVersion"));
  });
  // A task takes its arguments and context by value, so they live in the coroutine's own frame
  // across suspensions; the immediate body above can work with references.
  d.bind_task("sha256_file", [&](lib::CommandArgs a, lib::CommandContext) -> boost::asio::awaitable<lib::CommandOutput> {
    ++runs;
    co_return json(a.text("path"));
  });
  auto a = call_and_wait(d, "sha256_file");
  EXPECT_EQ(a.value, "invalid args `path` for command `sha256_file`: command sha256_file missing required key path");
  a = call_and_wait(d, "delete_pending_migration_marker", {{"fromVersion", nullptr}});
  EXPECT_FALSE(a.ok);
  // One refused call went to each kind of body, a missing key for the task and a null for the
  // immediate one, and neither body was entered.
  EXPECT_EQ(runs, 0);
  a = call_and_wait(d, "sha256_file", {{"path", "p"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, "p");
  a = call_and_wait(d, "delete_pending_migration_marker", {{"fromVersion", "0.3.30"}});
  EXPECT_EQ(a.value, "0.3.30");
  EXPECT_EQ(runs, 2);
  // This name is in the command table but has no body bound in d, so the answer differs from the
  // "not found" given for names the table lacks.
  a = call_and_wait(d, "get_pairing_pin");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "not implemented: get_pairing_pin");
}

// A caller must get an answer even when a body fails, otherwise it would wait forever. Both kinds
// of body turn the exception into an error holding the command's name and the exception's text.
TEST_F(DispatchTest, ABodyThatThrowsStillSettlesTheCall) {
  lib::Dispatcher d;
  d.bind_now("get_hostname", [](const lib::CommandArgs&, lib::CommandContext&) -> lib::CommandOutput {
    throw std::runtime_error("boom");
  });
  d.bind_task("get_hub_status", [](lib::CommandArgs, lib::CommandContext) -> boost::asio::awaitable<lib::CommandOutput> {
    throw std::runtime_error("bang");
    // Never reached, but the co_return is what makes the lambda a coroutine, so the exception
    // leaves through the awaitable rather than from the plain call.
    co_return json(nullptr);
  });
  auto a = call_and_wait(d, "get_hostname");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "internal error in command get_hostname: boom");
  a = call_and_wait(d, "get_hub_status");
  EXPECT_EQ(a.value, "internal error in command get_hub_status: bang");
}

// The slow call is started first and still finishes last, so tasks must neither queue behind each
// other nor block the caller.
TEST_F(DispatchTest, TasksAnswerInTheOrderTheyFinish) {
  lib::Dispatcher d;
  d.bind_task("browse_for_clinic", [](lib::CommandArgs a, lib::CommandContext) -> boost::asio::awaitable<lib::CommandOutput> {
    const std::string id = a.text("clinicId");
    // This blocks the thread instead of suspending the coroutine, so "fast" can overtake only when
    // the two tasks run on different threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(id == "slow" ? 300 : 0));
    co_return json(id);
  });
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](Answer a) {
    std::lock_guard lock(m);
    order.push_back(a.value.get<std::string>());
    cv.notify_all();
  };
  call(d, "browse_for_clinic", {{"clinicId", "slow"}}, record);
  call(d, "browse_for_clinic", {{"clinicId", "fast"}}, record);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; }));
  // Still under the lock taken for the wait, which guards order against the recording threads.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

}  // namespace
