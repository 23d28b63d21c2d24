/*
 * Turns the hub's shared state into one request handler. A request meets the cross-origin layer
 * first and then the router: collection requests pass admission and device verification before
 * their handler, while health and status are answered straight from the state. Routes hold copies
 * of that state, but its flags and keys sit behind shared pointers, so a change made through the
 * hub's record reaches routes that are already built. Pairing routes join only when the caller
 * passes a pairing state.
 */
#include "sync_server/hub_app.h"

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "device_auth/request_verification.h"
#include "pairing_server/pair_http.h"
#include "sync_server/collection_routes.h"
#include "sync_server/hub_status.h"
#include "sync_server/store_routes.h"

namespace morvid::sync_server {

namespace {

using boost::asio::awaitable;

// The status the last /health line reported for this process: 0 none yet, 1 Ready, 2 Migrating.
std::atomic<std::uint8_t> g_last_health_status{0};

void add_common_cors_headers(const http::Request& request, http::Response& response) {
  if (const std::string* origin = request.headers.find("origin")) {
    // The matching origin is echoed back. Another origin still gets its answer, but without this
    // header a browser keeps it from the calling page.
    if (*origin == kShellOrigin || *origin == kHttpOrigin) response.headers.add("access-control-allow-origin", *origin);
  }
  if (const std::string* pna = request.headers.find("access-control-request-private-network"); pna && *pna == "true") {
    response.headers.add("access-control-allow-private-network", "true");
  }
  // A vary value set by a handler is extended, not replaced, so caches still honour it: "accept"
  // becomes "accept, origin, access-control-request-method, access-control-request-headers".
  if (const std::string* vary = response.headers.find("vary")) {
    response.headers.set("vary", *vary + ", " + std::string(kCorsVary));
  } else {
    response.headers.add("vary", std::string(kCorsVary));
  }
}

// The handler gets a reference to the closure's own copy of the state, so the closure must outlive
// the awaitable it returns.
http::Handler bound_to(CollectionHandler handler, const SyncAppState& state) {
  return [handler = std::move(handler), state](http::Request& request) { return handler(request, state); };
}

pairing_server::PairingRouteState pairing_route_state(const PairingAppState& p) {
  pairing_server::PairingRouteState s;
  s.pairing = p.pairing;
  s.clinic_id = p.clinic_id;
  s.db_password = p.db_password;
  s.admit_start = [limiter = p.pair_start_limiter] { return limiter->try_acquire(); };
  // Reads the slot under its lock at each call; a PIN copied here once would go stale after a
  // rotation.
  s.current_pin = [pin = p.pin] {
    std::lock_guard lock(pin->mutex);
    return pin->value;
  };
  s.app = p.app;
  return s;
}

}  // namespace

http::Middleware cors_layer() {
  return [](http::Request& request, const http::Handler& next) -> awaitable<http::Response> {
    http::Response response;
    // A browser's preflight carries no custom headers, so it could not pass device verification;
    // it is answered without calling next.
    if (request.method == "OPTIONS") {
      response = http::Response::empty(200);
      response.headers.add("access-control-allow-methods", std::string(kAllowedMethods));
      response.headers.add("access-control-allow-headers", std::string(kAllowedHeaders));
    } else {
      response = co_await next(request);
    }
    add_common_cors_headers(request, response);
    co_return response;
  };
}

http::Response handle_health(const SyncAppState& state) {
  const bool migrating = state.migrating->load();
  const std::uint8_t code = migrating ? 2 : 1;
  const char* status = migrating ? "Migrating" : "Ready";
  // The exchange returns the previous code, so a line is printed only on a change: polls seeing 1,
  // 1, 2 after the initial 0 print, stay silent, print.
  if (g_last_health_status.exchange(code) != code) {
    log::print_stdout(std::string("[Morvid] {\"context\":\"handle_health\",\"status\":\"") + status + "\"}");
  }
  return http::Response::json(200, std::string("{\"status\":\"") + status + "\"}");
}

http::Response handle_status(const SyncAppState& state) {
  return http::Response::json(200, serialize_hub_status(status_from_app_state(state)));
}

http::Router build_sync_router(SyncAppState state) {
  const CollectionHandlers handlers = collection_handlers();
  http::Router collections;
  collections.route("GET", "/:collection/pull", bound_to(handlers.pull, state));
  collections.route("POST", "/:collection/push", bound_to(handlers.push, state));
  collections.route("GET", "/:collection/pull/stream", bound_to(handlers.stream, state));
  collections.route("GET", "/:collection/count", bound_to(handlers.count, state));
  collections.route("GET", "/:collection/digest", bound_to(handlers.digest, state));
  // Both layers go on before the merge into the outer router, which keeps /health and /status free
  // of them.
  collections.route_layer(device_auth::make_device_auth_layer(state));
  collections.route_layer(request_admission_layer(state));  // outside: before any signature check

  http::Router router;
  router.route("GET", "/health", [state](http::Request&) -> awaitable<http::Response> {
    co_return handle_health(state);
  });
  router.route("GET", "/status", [state](http::Request&) -> awaitable<http::Response> {
    co_return handle_status(state);
  });
  router.merge(std::move(collections));
  return router;
}

std::shared_ptr<const http::Handler> build_hub_app(SyncAppState state, std::optional<PairingAppState> pairing) {
  http::Router router = build_sync_router(std::move(state));
  if (pairing) router.merge(pairing_server::build_pairing_router(pairing_route_state(*pairing)));
  return std::make_shared<const http::Handler>(http::layered(cors_layer(), std::move(router).build()));
}

}  // namespace morvid::sync_server
