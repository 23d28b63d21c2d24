// The test bridge of `morvid-node serve --bridge`: the invoke bridge of the desktop shell served on
// a loopback WebSocket, so a browser page under test reaches the real native commands and events.
// Only morvid-node has it; the desktop program never links it.
//
// At start it prints {"bridge":"ws://127.0.0.1:<port>/","token":"<32 hex>"} on stdout. A client
// must connect to ws://127.0.0.1:<port>/?token=<token> (anything else is refused with 403), sends
// {"id":<n>,"cmd":"...","args":{...}} and receives {"id":<n>,"ok":<value>} or
// {"id":<n>,"error":"<text>"}, and {"event":"<name>","payload":<value>} for every event. A call
// with bytes may come as one binary message instead: the u32 big-endian length of the call's JSON,
// the JSON, then the bytes, which the operation receives as args.data (nlohmann binary, not base64).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::lib {
class Dispatcher;
}
namespace morvid::shell {
class HeadlessApp;
}

namespace morvid::tools {

class NodePlugins;

class BridgeServer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses and a fresh random token. Plug-in calls
  // ("plugin:…") go to plugins when given.
  static Result<std::unique_ptr<BridgeServer>> start(shell::HeadlessApp& app, const lib::Dispatcher& dispatcher,
                                                     const NodePlugins* plugins = nullptr);
  ~BridgeServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // The line printed at start.
  std::string announcement() const;
  // Sends an event to every connected client.
  void forward_event(std::string_view event, const nlohmann::ordered_json& payload);
  // Calls that arrive from now on are dropped unanswered (the program is ending).
  void stop_calls();

  struct Core;  // the listener, its thread and the connected pages

 private:
  explicit BridgeServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// True when an upgrade request's target is "/?token=<token>" (the token compared in constant time).
bool bridge_target_allowed(std::string_view target, std::string_view token);

}  // namespace morvid::tools
