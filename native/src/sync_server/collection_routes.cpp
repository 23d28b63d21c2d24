/*
 * Passes on the handlers that store_collection_handlers builds, without changing them.
 */
#include "sync_server/collection_routes.h"

#include "sync_server/store_routes.h"

namespace morvid::sync_server {

CollectionHandlers collection_handlers() { return store_collection_handlers(); }

}  // namespace morvid::sync_server
