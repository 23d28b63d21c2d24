// What the desktop program evaluates in its page to settle a call and to deliver an event: the
// value's JSON text with its members in the order they were written (a hub status, an event
// payload), ASCII only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/gtk/bridge_script.h"

namespace morvid::shell::gtk {
namespace {

using ordered = nlohmann::ordered_json;

TEST(BridgeScript, AnswersAndEventsKeepTheirMemberOrder) {
  const ordered status{{"running", false}, {"port", 0}, {"clientCount", 0}, {"ip", ""}};
  EXPECT_EQ(settle_script(7, true, status),
            R"(window.__MORVID__&&window.__MORVID__.__settle(7,true,{"running":false,"port":0,"clientCount":0,"ip":""});)");
  EXPECT_EQ(settle_script("call-1", false, ordered("Sync hub is already running")),
            R"(window.__MORVID__&&window.__MORVID__.__settle("call-1",false,"Sync hub is already running");)");
  const ordered demote{{"reason", "collision_demote_lost"}, {"peerDeviceId", "dev-2"}};
  EXPECT_EQ(event_script("mdns-election-demote", demote),
            R"(window.__MORVID__&&window.__MORVID__.__event("mdns-election-demote",)"
            R"({"reason":"collision_demote_lost","peerDeviceId":"dev-2"});)");
  // Non-ASCII text and the line separators JavaScript source may not hold raw are escaped.
  EXPECT_EQ(event_script("pairing-request", ordered{{"device_name", "جهاز\u2028"}}),
            R"(window.__MORVID__&&window.__MORVID__.__event("pairing-request",{"device_name":"\u062c\u0647\u0627\u0632\u2028"});)");
}

}  // namespace
}  // namespace morvid::shell::gtk
