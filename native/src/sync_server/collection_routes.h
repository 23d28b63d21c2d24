// The handlers of the hub's five collection routes (pull, push, change stream, count, digest).
// They run behind the request verification layer with the request as it passed (its body read,
// VerifiedDevice attached) and the hub instance's SyncAppState. This is the one place the route
// logic is wired into the application.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "common/http/message.h"
#include "sync_server/app_state.h"

namespace morvid::sync_server {

using CollectionHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&, const SyncAppState&)>;

struct CollectionHandlers {
  CollectionHandler pull;    // GET /:collection/pull
  CollectionHandler push;    // POST /:collection/push
  CollectionHandler stream;  // GET /:collection/pull/stream
  CollectionHandler count;   // GET /:collection/count
  CollectionHandler digest;  // GET /:collection/digest
};

CollectionHandlers collection_handlers();

}  // namespace morvid::sync_server
