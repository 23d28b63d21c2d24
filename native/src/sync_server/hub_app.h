// The hub's HTTP application: the sync routes (the five collection routes behind the request
// verification layer, /health and /status outside it), the pairing routes when the hub started
// with a clinic password that is not blank, and one cross-origin layer around every route and
// both routing answers. Any OPTIONS request is answered by that layer alone.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/http/router.h"
#include "sync_server/app_state.h"

namespace morvid::sync_server {

// The two origins under which the shell serves the web UI, compared byte for byte.
inline constexpr std::string_view kShellOrigin = "morvid://localhost";
inline constexpr std::string_view kHttpOrigin = "http://morvid.localhost";
inline constexpr std::string_view kAllowedMethods = "GET,POST,OPTIONS";
inline constexpr std::string_view kAllowedHeaders = "content-type,x-morvid-clinicid";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

http::Middleware cors_layer();

// GET /health and GET /status.
http::Response handle_health(const SyncAppState& state);
http::Response handle_status(const SyncAppState& state);

// The seven sync routes bound to state, the verification layer on the collection routes only.
http::Router build_sync_router(SyncAppState state);

std::shared_ptr<const http::Handler> build_hub_app(SyncAppState state, std::optional<PairingAppState> pairing);

}  // namespace morvid::sync_server
