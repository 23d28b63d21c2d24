// The election step as one decision table: each row is a discovery record, the hubs heard and the
// measurements, and the outcome, role flags, hint and log lines it must give.
#include <gtest/gtest.h>

#include <map>

#include "log_capture.h"
#include "mdns/election.h"

namespace morvid::mdns {
namespace {

using Kind = ElectionOutcome::Kind;
using mdns_test::action_line;
using mdns_test::LogCapture;

HubRecord hub(std::string device, bool primary, bool stale, bool capable = true, std::string ip = "192.168.1.20",
              std::string clinic = "mv-1") {
  HubRecord r;
  r.clinic_id = std::move(clinic);
  r.device_id = std::move(device);
  r.is_primary = primary;
  r.stale = stale;
  r.host_capable = capable;
  r.ip = std::move(ip);
  r.port = 4242;
  // The heartbeat is the same for fresh and stale records: the rows steer the election through the
  // stale flag alone, not through an age.
  r.heartbeat = 100;
  return r;
}

// Rows are built with designated initializers, so initializers must follow the order of these
// fields and whatever a row leaves out keeps the default given here.
struct Row {
  std::string name;
  // The discovery record.
  bool advertising = true;
  bool primary = false;
  bool keyless = false;
  // The default id lies between the peer ids used below: "a" and "m" sort before it, "z" after it,
  // which decides rank.
  std::string own = "n";
  // Inputs.
  std::vector<HubRecord> records;
  std::vector<Ipv4> local = {{192, 168, 1, 5}};
  std::uint64_t self_uptime = 0;
  // Empty means the peer's uptime is not known; the arbitration line then prints peer_uptime=none
  // and the ids decide.
  std::optional<std::uint64_t> peer_uptime;
  ProbeLadderOutcome ladder;
  bool serves_lan = true;  // this device's hub has a LAN address to listen on
  // Expected.
  ElectionOutcome outcome;
  // The decision also feeds the expected outcome: for "hold" the test ignores the outcome field
  // and wants Kind::Hold with no peer id.
  std::string decision, reason;
  // The verdict line must not be listed here, since the test appends it itself from decision and
  // reason.
  std::vector<std::string> actions;  // action lines before the verdict, as "action|detail"
  bool primary_after = false;
  // A row that leaves this out expects the hint to be gone after the tick. The promotion rows rely
  // on that, and rows where nothing should change name old_hint.
  std::optional<PrimaryHint> hint_after;
};

std::vector<Row> table() {
  const ProbeLadderOutcome alive2{ProbeLadderOutcome::Kind::Alive, 2};
  const ProbeLadderOutcome all_failed{ProbeLadderOutcome::Kind::AllFailed, 0};
  // This must equal the hint the test stores before each tick, or every row expecting an untouched
  // hint fails.
  const PrimaryHint old_hint{"old", "10.0.0.9", 1};
  std::vector<Row> rows;
  auto add = [&](Row r) { rows.push_back(std::move(r)); };
  // A self that is primary and hears a fresh primary "a" would otherwise be a split brain, so
  // "none" without an arbitration line shows that the advertising flag is tested first.
  add({.name = "not advertising ignores everything", .advertising = false, .primary = true,
       .records = {hub("a", true, false)}, .decision = "none", .reason = "not-advertising", .primary_after = true,
       .hint_after = old_hint});
  add({.name = "no records", .records = {}, .decision = "none", .reason = "no-peers", .hint_after = old_hint});
  // The reason is what tells the cases apart: had "MV-1" counted as "mv-1", the stale peer "a"
  // would have ranked ahead of "n" and given terminal-none instead of no-peers.
  add({.name = "clinic ids differing in case are other clinics", .records = {hub("a", true, true, true, "192.168.1.20", "MV-1")},
       .decision = "none", .reason = "no-peers", .hint_after = old_hint});
  // An id of blanks counts as empty. Such a primary cannot be told from a peer by id, so the fresh
  // primary is only counted in the log line and the role is kept.
  add({.name = "primary with empty id, nobody else", .primary = true, .own = "  ", .records = {hub("  ", true, false)},
       .decision = "none", .reason = "terminal-none",
       .actions = {"election_tick_unarbitrable_self|self_id_empty=true fresh_primary_count=1"}, .primary_after = true,
       .hint_after = old_hint});
  // The line is written even with no fresh primary around: the empty own id triggers it, not the
  // presence of an opponent.
  add({.name = "primary with empty id, no fresh primary", .primary = true, .own = "", .records = {hub("a", false, false)},
       .decision = "none", .reason = "terminal-none",
       .actions = {"election_tick_unarbitrable_self|self_id_empty=true fresh_primary_count=0"}, .primary_after = true,
       .hint_after = old_hint});
  // The record carries the device's own id "n", so it is no opponent even though it is a fresh
  // primary.
  add({.name = "primary hearing only itself", .primary = true, .records = {hub("n", true, false)}, .decision = "none",
       .reason = "terminal-none", .primary_after = true, .hint_after = old_hint});
  // Peers with blank ids are passed over with one line each, in record order, named by address
  // because they have no id. Then "a" is arbitrated, and 500 against 200 wins although "a" sorts
  // before "z".
  add({.name = "two unarbitrable primaries then one with an id, uptime wins", .primary = true, .own = "z",
       .records = {hub("", true, false, true, "10.0.0.1"), hub(" ", true, false, true, "10.0.0.2"), hub("a", true, false)},
       .self_uptime = 500, .peer_uptime = 200, .outcome = {Kind::CollisionWon, "a"}, .decision = "none",
       .reason = "collision-split-brain-winner",
       .actions = {"election_tick_unarbitrable_primary|peer_ip=10.0.0.1 peer_port=4242",
                   "election_tick_unarbitrable_primary|peer_ip=10.0.0.2 peer_port=4242",
                   "election_tick_collision_arbitrated|self=z self_uptime=500 peer=a peer_uptime=200 winner=z self_demoted=false"},
       .primary_after = true, .hint_after = old_hint});
  // Here 200 against 500 loses although "a" sorts before "z". The arbitration line comes before
  // the demotion line, and the hint moves to the winner's address and port.
  add({.name = "smaller uptime loses whatever the ids", .primary = true, .own = "a",
       .records = {hub("z", true, false, true, "192.168.1.30")}, .self_uptime = 200, .peer_uptime = 500,
       .outcome = {Kind::DemotedByCollision, "z"}, .decision = "demote", .reason = "collision-demote",
       .actions = {"election_tick_collision_arbitrated|self=a self_uptime=200 peer=z peer_uptime=500 winner=z self_demoted=true",
                   "election_tick_collision_demote|self=a peer=z winner=z"},
       .primary_after = false, .hint_after = PrimaryHint{"z", "192.168.1.30", 4242}});
  // With one uptime missing, the own value of 10 decides nothing and the smaller id wins: "a" is a
  // prefix of "ab" and therefore sorts before it.
  add({.name = "no peer uptime: the shorter prefix id wins", .primary = true, .own = "a",
       .records = {hub("ab", true, false)}, .self_uptime = 10, .outcome = {Kind::CollisionWon, "ab"}, .decision = "none",
       .reason = "collision-split-brain-winner",
       .actions = {"election_tick_collision_arbitrated|self=a self_uptime=10 peer=ab peer_uptime=none winner=a self_demoted=false"},
       .primary_after = true, .hint_after = old_hint});
  // A tie of 7 and 7 falls through to the ids, where "a" beats "b".
  add({.name = "equal uptimes: the larger id loses", .primary = true, .own = "b", .records = {hub("a", true, false)},
       .self_uptime = 7, .peer_uptime = 7, .outcome = {Kind::DemotedByCollision, "a"}, .decision = "demote",
       .reason = "collision-demote",
       .actions = {"election_tick_collision_arbitrated|self=b self_uptime=7 peer=a peer_uptime=7 winner=a self_demoted=true",
                   "election_tick_collision_demote|self=b peer=a winner=a"},
       .primary_after = false, .hint_after = PrimaryHint{"a", "192.168.1.20", 4242}});
  // "m" beats "z" by id and the scan ends there. The later "a" would have beaten "m", and the
  // blank id between them gets no line because it is not reached.
  add({.name = "only the first opponent is arbitrated", .primary = true, .own = "m",
       .records = {hub("z", true, false), hub("", true, false, true, "10.0.0.3"), hub("a", true, false)},
       .outcome = {Kind::CollisionWon, "z"}, .decision = "none", .reason = "collision-split-brain-winner",
       .actions = {"election_tick_collision_arbitrated|self=m self_uptime=0 peer=z peer_uptime=none winner=m self_demoted=false"},
       .primary_after = true, .hint_after = old_hint});
  // An opponent must be both primary and fresh; "a" lacks the second and "b" the first.
  add({.name = "primary ignores stale and non-primary peers", .primary = true,
       .records = {hub("a", true, true), hub("b", false, false)}, .decision = "none", .reason = "terminal-none",
       .primary_after = true, .hint_after = old_hint});
  add({.name = "non-primary, nothing stale", .records = {hub("a", true, false)}, .decision = "none",
       .reason = "terminal-none", .hint_after = old_hint});
  // One fresh primary means the role is filled, so the stale hub "a" is no reason for a takeover.
  add({.name = "non-primary, a fresh primary besides a stale hub", .records = {hub("a", true, true), hub("b", true, false)},
       .decision = "none", .reason = "terminal-none", .hint_after = old_hint});
  // Rank counts the host-capable peers whose id sorts before the own one, stale ones included: "m"
  // counts and "z" does not, which gives 1. Only rank 0 goes on to take over, even when the probes
  // have all failed.
  add({.name = "rank 1 behind a stale host-capable peer", .own = "n", .records = {hub("m", true, true), hub("z", false, false)},
       .ladder = all_failed, .decision = "none", .reason = "terminal-none", .hint_after = old_hint});
  // "a" and "b" both sort before "n" and would give rank 2, but neither can host, so the rank is
  // 0. The stale "a" still opens the takeover, and promotion clears the hint.
  add({.name = "peers that cannot host do not rank", .own = "n",
       .records = {hub("a", true, true, false), hub("b", false, false, false)}, .ladder = all_failed,
       .outcome = {Kind::Promoted, ""}, .decision = "promote", .reason = "self-promote",
       .actions = {"election_tick_self_promote|self=n rank=0"}, .primary_after = true});
  // The third octet differs, 1 against 2, so the silent hub may merely be out of reach from here;
  // the role is not taken on that evidence.
  add({.name = "stale primary outside every local /24", .own = "a", .records = {hub("m", true, true)},
       .local = {{192, 168, 2, 5}, {127, 0, 0, 1}}, .decision = "hold", .reason = "hold-partition",
       .actions = {"election_tick_hold_partition|self=a host_ip=192.168.1.20 no_lan_subnet_ip"}, .hint_after = old_hint});
  add({.name = "loopback never makes a target local", .own = "a", .records = {hub("m", true, true, true, "127.0.0.5")},
       .local = {{127, 0, 0, 1}}, .decision = "hold", .reason = "hold-partition",
       .actions = {"election_tick_hold_partition|self=a host_ip=127.0.0.5 no_lan_subnet_ip"}, .hint_after = old_hint});
  // The address text is matched as a whole and not trimmed to its valid part, and the log line
  // repeats it unchanged.
  add({.name = "target text with a port is never local", .own = "a", .records = {hub("m", true, true, true, "192.168.1.20:4242")},
       .decision = "hold", .reason = "hold-partition",
       .actions = {"election_tick_hold_partition|self=a host_ip=192.168.1.20:4242 no_lan_subnet_ip"}, .hint_after = old_hint});
  // The answer from the ladder is weighed before the missing key, hence hold-incumbent-alive and
  // not hold-keyless. The 2 in probe=2/3 is the number held in alive2.
  add({.name = "the ladder reached the stale hub, keyless or not", .keyless = true, .own = "a",
       .records = {hub("m", true, true)}, .ladder = alive2, .decision = "hold", .reason = "hold-incumbent-alive",
       .actions = {"election_tick_hold_incumbent_alive|self=a host_ip=192.168.1.20 host_port=4242 probe=2/3"},
       .hint_after = old_hint});
  // The same hub with a failed ladder gets past the probe check, and only then does the keyless
  // flag hold it back at rank 0.
  add({.name = "keyless hub holds", .keyless = true, .own = "a", .records = {hub("m", true, true)}, .ladder = all_failed,
       .decision = "hold", .reason = "hold-keyless", .actions = {"election_tick_hold_keyless|self=a rank=0"},
       .hint_after = old_hint});
  // The ladder is left at its default, so a takeover does not depend on an all-failed result; it
  // is an alive result that stops it.
  add({.name = "takeover of a stale primary", .own = "a", .records = {hub("m", false, true, true, "192.168.1.21"), hub("m2", true, true)},
       .outcome = {Kind::Promoted, ""}, .decision = "promote", .reason = "self-promote",
       .actions = {"election_tick_self_promote|self=a rank=0"}, .primary_after = true});
  add({.name = "a stale non-primary is the target when no primary is stale", .own = "a",
       .records = {hub("m", false, true, true, "10.1.1.1")}, .decision = "hold", .reason = "hold-partition",
       .actions = {"election_tick_hold_partition|self=a host_ip=10.1.1.1 no_lan_subnet_ip"}, .hint_after = old_hint});
  // A hub the LAN cannot reach neither keeps the role against another primary nor takes it.
  add({.name = "no LAN address: yields though its uptime would win", .primary = true, .own = "a",
       .records = {hub("z", true, false, true, "192.168.1.30")}, .self_uptime = 500, .peer_uptime = 200,
       .serves_lan = false, .outcome = {Kind::DemotedByCollision, "z"}, .decision = "demote",
       .reason = "collision-demote",
       .actions = {"election_tick_yield_no_lan|self=a peer=z",
                   "election_tick_collision_arbitrated|self=a self_uptime=500 peer=z peer_uptime=200 winner=z self_demoted=true",
                   "election_tick_collision_demote|self=a peer=z winner=z"},
       .primary_after = false, .hint_after = PrimaryHint{"z", "192.168.1.30", 4242}});
  // The only record is the device's own, so there is nobody to yield to, and giving up the role
  // would leave the clinic with no primary.
  add({.name = "no LAN address: keeps the role while no other primary is heard", .primary = true, .own = "a",
       .records = {hub("a", true, false)}, .serves_lan = false, .decision = "none", .reason = "terminal-none",
       .primary_after = true, .hint_after = old_hint});
  // Rank 0, a local target and a failed ladder would otherwise promote; the missing LAN address
  // alone turns this into a hold.
  add({.name = "no LAN address: no takeover", .own = "a", .records = {hub("m", true, true)}, .ladder = all_failed,
       .serves_lan = false, .decision = "hold", .reason = "hold-no-lan",
       .actions = {"election_tick_hold_no_lan|self=a rank=0"}, .hint_after = old_hint});
  // The empty id blocks arbitration for a primary but not a takeover: "" sorts before "a", so the
  // rank is 0.
  add({.name = "an empty own id sorts first", .own = "", .records = {hub("a", true, true)}, .outcome = {Kind::Promoted, ""},
       .decision = "promote", .reason = "self-promote", .actions = {"election_tick_self_promote|self= rank=0"},
       .primary_after = true});
  return rows;
}

TEST(ElectionTick, DecisionTable) {
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    // Every row starts from new state, so a role or hint changed by one row cannot reach the next.
    MdnsLock state(new_mdns_state());
    state.value.advertising = row.advertising;
    state.value.clinic_id = "mv-1";
    state.value.device_id = row.own;
    state.value.primary->store(row.primary);
    state.value.keyless->store(row.keyless);
    state.value.primary_hint->value = PrimaryHint{"old", "10.0.0.9", 1};
    // A new capture for each row also resets the limit on repeated lines, without which an action
    // seen in earlier rows could be missing here.
    LogCapture logs;
    // The sequence counter outlives the row, so it is read just before the tick: the verdict must
    // carry this value and leave the counter one higher.
    const std::uint64_t seq = verdict_seq().load();
    const ElectionOutcome outcome =
        election_tick(state, row.records, row.local, row.self_uptime, row.peer_uptime, row.ladder, row.serves_lan);
    // Every hold row holds; the table leaves that implied.
    const ElectionOutcome want = row.decision == "hold" ? ElectionOutcome{Kind::Hold, ""} : row.outcome;
    EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(want.kind));
    EXPECT_EQ(outcome.peer_device_id, want.peer_device_id);
    std::vector<std::string> expected;
    for (const std::string& a : row.actions) {
      // The split is at the first bar, so an action name cannot contain one.
      const auto bar = a.find('|');
      expected.push_back(action_line(a.substr(0, bar), a.substr(bar + 1)));
    }
    // The verdict goes last and the lists are compared whole, so a missing, extra or reordered
    // line fails the row.
    expected.push_back(action_line("election-verdict", "subsystem=native-mdns seq=" + std::to_string(seq) +
                                                           " decision=" + row.decision + " reason=" + row.reason));
    EXPECT_EQ(logs.messages(), expected);
    EXPECT_EQ(last_verdict_seq().load(), seq);
    // An advance of exactly one shows that a tick gives a single verdict.
    EXPECT_EQ(verdict_seq().load(), seq + 1);
    EXPECT_EQ(state.value.primary->load(), row.primary_after);
    EXPECT_EQ(state.value.primary_hint->value, row.hint_after);
  }
}

// A split brain, a takeover held back and a role reclaimed are faults a person reading the log
// must find: they are written at WARN; the verdict itself stays at INFO.
TEST(ElectionTick, FaultLinesAreWarnings) {
  MdnsLock state(new_mdns_state());
  state.value.advertising = true;
  state.value.clinic_id = "mv-1";
  state.value.device_id = "a";
  state.value.primary->store(true);
  // One capture spans all three calls below, and they share the state, so their order matters.
  LogCapture logs;
  (void)election_tick(state, {hub("z", true, false)}, {{192, 168, 1, 5}}, 1, 9, {});
  // The first call, with uptime 1 against 9, has demoted the device, which the next two calls
  // need. As "b" it ranks before "m", and the foreign subnet makes it hold, so it is still not
  // primary when the reclaim runs.
  state.value.device_id = "b";
  (void)election_tick(state, {hub("m", true, true)}, {{192, 168, 2, 5}}, 0, std::nullopt, {});
  (void)election_reclaim(state, PrimaryHint{"m", "192.168.1.20", 4242}, "status: Connection refused");
  // An action that occurs more than once, such as the verdict, keeps the level of its last line.
  std::map<std::string, log::Level> level;
  for (const auto& l : logs.lines()) {
    const auto at = l.message.find(R"("action":")");
    if (at == std::string::npos) continue;
    // The searched text is 10 characters long, so this is where the action name begins; it runs to
    // the next quote.
    const auto from = at + 10;
    level[l.message.substr(from, l.message.find('"', from) - from)] = l.level;
  }
  for (const char* action : {"election_tick_collision_arbitrated", "election_tick_collision_demote",
                             "election_tick_hold_partition", "election_tick_reclaim"}) {
    // The presence check has to come first, because level[action] would insert a default level for
    // an action that was not logged.
    ASSERT_TRUE(level.count(action)) << action;
    EXPECT_EQ(level[action], log::Level::Warn) << action;
  }
  EXPECT_EQ(level["election-verdict"], log::Level::Info);
}

TEST(ElectionReclaim, AYieldedHubTakesTheRoleBackFromAWinnerThatNoLongerProvesItself) {
  const PrimaryHint winner{"dev-a", "10.0.0.9", 4242};
  // The cases are filled in by position, so a field added or moved here shifts the meaning of the
  // values in every case below.
  struct Case {
    std::string name;
    bool advertising = true, primary = false, keyless = false;
    bool serves_lan = true;
    Kind kind;
    std::string decision, reason, action;  // action: "action|detail" before the verdict, "" for none
    bool primary_after;
    // Only the presence of the hint is compared: it goes when the role is taken back and stays
    // otherwise.
    bool hint_kept;
  };
  const std::vector<Case> table = {
      {"takes the role back", true, false, false, true, Kind::Promoted, "promote", "reclaim-winner-unproven",
       "election_tick_reclaim|self=dev-m winner=dev-a winner_ip=10.0.0.9 winner_port=4242 reason=status: refused",
       true, false},
      {"keyless: holds", true, false, true, true, Kind::Hold, "hold", "hold-keyless",
       "election_tick_hold_keyless|self=dev-m rank=0", false, true},
      {"no LAN address: holds", true, false, false, false, Kind::Hold, "hold", "hold-no-lan",
       "election_tick_hold_no_lan|self=dev-m rank=0", false, true},
      {"already primary again", true, true, false, true, Kind::None, "none", "terminal-none", "", true, true},
      {"not advertising", false, false, false, true, Kind::None, "none", "not-advertising", "", false, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    MdnsLock state(new_mdns_state());
    state.value.advertising = c.advertising;
    state.value.clinic_id = "mv-1";
    state.value.device_id = "dev-m";
    state.value.primary->store(c.primary);
    state.value.keyless->store(c.keyless);
    state.value.primary_hint->value = winner;
    LogCapture logs;
    const std::uint64_t seq = verdict_seq().load();
    const ElectionOutcome outcome = election_reclaim(state, winner, "status: refused", c.serves_lan);
    EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind));
    std::vector<std::string> expected;
    // Without this test an empty action would add a blank action line to the expected list.
    if (!c.action.empty()) {
      const auto bar = c.action.find('|');
      expected.push_back(action_line(c.action.substr(0, bar), c.action.substr(bar + 1)));
    }
    // A verdict is expected in every case, even when the hub is not advertising or is already
    // primary.
    expected.push_back(action_line("election-verdict", "subsystem=native-mdns seq=" + std::to_string(seq) +
                                                           " decision=" + c.decision + " reason=" + c.reason));
    EXPECT_EQ(logs.messages(), expected);
    EXPECT_EQ(state.value.primary->load(), c.primary_after);
    EXPECT_EQ(state.value.primary_hint->value.has_value(), c.hint_kept);
  }
}

TEST(ElectionTick, InLocalSubnet24) {
  const std::vector<Ipv4> local = {{127, 0, 0, 1}, {192, 168, 1, 5}};
  EXPECT_TRUE(in_local_subnet24("192.168.1.20", local));
  EXPECT_TRUE(in_local_subnet24("192.168.1.5", local));
  for (const char* t : {"192.168.2.20", "192.168.01.20", "192.168.1.256", "", "192.168.1.20:4242", " 192.168.1.20",
                        "192.168.1.20 ", "127.0.0.5", "0192.168.1.20", "::ffff:192.168.1.20"}) {
    EXPECT_FALSE(in_local_subnet24(t, local)) << t;
  }
  EXPECT_FALSE(in_local_subnet24("192.168.1.20", {}));
  // Sixteen characters are one more than the longest dotted quad can have.
  EXPECT_FALSE(in_local_subnet24("1234567890123456", local));
  // The last octet plays no part: 1 and 200 lie in the same /24.
  EXPECT_TRUE(in_local_subnet24("10.0.0.1", std::vector<Ipv4>{{10, 0, 0, 200}}));
  EXPECT_FALSE(in_local_subnet24("010.0.0.1", std::vector<Ipv4>{{10, 0, 0, 200}}));
}

}  // namespace
}  // namespace morvid::mdns
