// The store's five collection routes as the hub application mounts them: each reads its inputs
// from the request that passed the verification layer (collection segment, query or body,
// verified device) in the order the routes refuse them, then runs its route logic on the hub
// instance's SyncAppState.
#pragma once

#include "sync_server/collection_routes.h"

namespace morvid::sync_server {

CollectionHandlers store_collection_handlers();

}  // namespace morvid::sync_server
