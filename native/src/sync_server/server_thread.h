// The hub's listeners and its server thread "morvid-sync-server" with a private runtime of two
// workers. The listeners are bound on the caller's thread, so that a bind failure is the start's
// answer; the start answers success only once the thread has taken its listeners over. A stop
// signal ends the serving: listeners close at once, change streams end, exchanges in progress
// finish within the drain time, then the thread ends and the port is free.
//
// The hub listens on 127.0.0.1 for its own device and on the machine's LAN address for the
// others. The LAN address comes and goes with the cable, the Wi-Fi and DHCP, so the server looks
// again every few seconds: a hub started while the link was down binds the LAN address once it
// is back, and one whose address changed moves its LAN listener to the new one. Where it listens
// on the LAN is kept in a cell that discovery publishes from, so the hub is never advertised at
// an address it does not serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http/message.h"
#include "common/http/server.h"
#include "common/result.h"
#include "mdns/mdns_state.h"
#include "sync_server/lan_address.h"
#include "sync_server/notice.h"

namespace morvid::sync_server {

inline constexpr const char* kServerThreadName = "morvid-sync-server";

struct StartedServer {
  OneShotSender shutdown;                     // fire (or drop) to stop the hub's servers
  std::shared_ptr<Notice> listeners_closed;  // raised once no listener of this server is open
  std::shared_ptr<Notice> thread_ended;      // raised as the server thread ends (its runtime gone)
};

// Called on the server thread when serving ended without a stop (the error text of the end).
using ServerEndedUnexpectedly = std::function<void(const std::string& reason)>;

// How the LAN listener follows the machine's address.
struct LanFollowOptions {
  std::chrono::milliseconds period{2000};
  // Called on the server thread after the LAN listener changed, with the address it now
  // listens on, or the empty text once it has none (127.0.0.1 alone).
  std::function<void(const std::string& lan_ip)> on_change;
  // The machine's LAN address for the port (find_lan_ip; tests give their own).
  std::function<LanAddress(std::uint16_t port)> find;
};

// Binds the LAN listener when the machine has a LAN address, and 127.0.0.1 (an error when it is
// the only listener, a line otherwise), prints the started lines, starts the thread and waits
// until it serves. lan_cell (made here when none is given) holds the LAN address served, empty
// while there is none; under MORVID_TEST that is 127.0.0.1. Errors: "Failed to bind sync server
// on ", "Failed to set sync server listener non-blocking on ", "Failed to spawn sync server
// thread: ", "Failed to create sync server runtime: " or the adoption failure of the first
// listener.
Result<StartedServer> start_sync_server(std::uint16_t port, std::shared_ptr<const http::Handler> app,
                                        ServerEndedUnexpectedly on_unexpected_end = {},
                                        http::ServerLimits limits = {}, LanFollowOptions follow = {},
                                        std::shared_ptr<mdns::HubLanCell> lan_cell = nullptr);

// The OS name of a thread (at most 15 bytes) for a longer name: its first 15 bytes.
std::string os_thread_name(const std::string& name);

}  // namespace morvid::sync_server
