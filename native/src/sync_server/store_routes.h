// The store's five collection routes as the hub application mounts them: each reads its inputs
// from the request that passed the verification layer (collection segment, query or body,
// verified device) in the order the routes refuse them, then runs its route logic on the hub
// instance's SyncAppState.
#pragma once

#include "common/http/message.h"
#include "sync_server/app_state.h"
#include "sync_server/collection_routes.h"

namespace morvid::sync_server {

CollectionHandlers store_collection_handlers();

// The layer in front of the verification layer: the source address's own request budget
// (RequestLimits::address), spent before any signature is checked; past it, 429.
http::Middleware request_admission_layer(const SyncAppState& state);

}  // namespace morvid::sync_server
