// Sending a hub request: signed or not, the one recovery after a stale signature, the judgement of
// the reply, and the hubs that answered verified. The request's parts are built in hub_request.h.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/result.h"
#include "sync_client/hub_request.h"

namespace morvid::sync_client {

// Sends the request (signed with `signing` when given), runs the recovery after a 401 to a signed
// request, and judges the reply: the accepted body bytes or the command's failure text.
boost::asio::awaitable<Result<std::string>> send_hub_request(http::Client& client, HubRequest request,
                                                             std::optional<RequestSigning> signing);

// Hub base URLs that answered a signed request with a response signature that verified, in this
// run: only such a hub is sent a push.
bool hub_answered_verified(std::string_view hub_base_url);
void note_hub_answered_verified(std::string_view hub_base_url);
void reset_verified_hubs_for_tests();

}  // namespace morvid::sync_client
