// The page's side of the invoke bridge: a user script injected at document start into every page
// of the program's own origin. It defines window.__MORVID__ (kind "gtk"): invoke posts
// {"id","cmd","args"} as JSON text to the script-message handler "morvid"; the native side answers
// with __settle(id, ok, value) and delivers events with __event(name, payload).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace morvid::shell::gtk {

inline constexpr const char* kMessageHandlerName = "morvid";

const std::string& bridge_script();

// The scripts the native side evaluates in a page to answer a call and to deliver an event.
std::string settle_script(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value);
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace morvid::shell::gtk
