// The HTTP clients of the sync commands: one shared client for the digest, pull, back-fill pull
// and push bodies (15 s over the whole exchange, its connections kept alive across calls), and the
// 3 s limit of the signed hub GET, which makes a client of its own for every call.
#pragma once

#include <chrono>

#include "common/http/client.h"

namespace morvid::sync_client {

inline constexpr std::chrono::milliseconds kSyncRequestTimeout{15'000};
inline constexpr std::chrono::milliseconds kSignedGetTimeout{3'000};

http::ClientOptions sync_http_client_options();
http::ClientOptions signed_get_client_options();

// Created once, on first use, and kept for the process. Its connections live on an I/O thread of
// their own ("morvid-sync-client"), so the client outlasts whichever runtime called it first.
http::Client& sync_http_client();

// At the end of a runtime whose tasks use the shared client: its exchanges in progress are cut
// and have handed their outcomes over (see http::Client::cut_exchanges). Nothing to do when the
// client was never made.
bool cut_sync_requests(std::chrono::milliseconds limit);

}  // namespace morvid::sync_client
