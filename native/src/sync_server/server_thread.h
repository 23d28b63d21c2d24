// The hub's listeners and its server thread "morvid-sync-server" with a private runtime of two
// workers. The listeners are bound on the caller's thread, so that a bind failure is the start's
// answer; the start answers success only once the thread has taken its listeners over. A stop
// signal ends the serving: listeners close at once, change streams end, exchanges in progress
// finish within the drain time, then the thread ends and the port is free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/http/message.h"
#include "common/http/server.h"
#include "common/result.h"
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

// Binds the LAN listener (and 127.0.0.1 unless the LAN address is that), prints the started
// lines, starts the thread and waits until it serves. Errors: "Failed to bind sync server on ",
// "Failed to set sync server listener non-blocking on ", "Failed to spawn sync server thread: ",
// "Failed to create sync server runtime: " or the adoption failure of the LAN listener.
Result<StartedServer> start_sync_server(std::uint16_t port, std::shared_ptr<const http::Handler> app,
                                        ServerEndedUnexpectedly on_unexpected_end = {},
                                        http::ServerLimits limits = {});

// The OS name of a thread (at most 15 bytes) for a longer name: its first 15 bytes.
std::string os_thread_name(const std::string& name);

}  // namespace morvid::sync_server
