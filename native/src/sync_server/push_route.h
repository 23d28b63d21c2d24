// POST /:collection/push: a device hands the hub its changed documents. Each row is applied when
// it does not conflict with the hub's current state of that document, else the hub's state is
// returned so that the device can merge and push again. Applied rows take the collection's next
// sequence number under one hold of the store's lock, and go out on the change broadcast in that
// order right after it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "sync_server/document_store.h"
#include "sync_server/json/body_readers.h"
#include "sync_server/rate_limiter.h"

namespace morvid::sync_server {

// A stamp more than this far ahead of the hub's clock is not trusted.
inline constexpr std::uint64_t kPushSkewBoundMs = 60'000;

enum class PushDecision { Apply, Refuse };

// The row decision against the hub's current state of the same id. skew_bound is the hub's wall
// clock (ms) plus 60,000, read once per request.
PushDecision decide_push_row(const PushRequest& row, const ReplicationDoc* current, std::uint64_t skew_bound);
// The same with the row's two states given apart.
PushDecision decide_push_row(const std::optional<ReplicationDoc>& assumed, const ReplicationDoc& offered,
                             const ReplicationDoc* current, std::uint64_t skew_bound);

// The cells of the hub's application state that the push route uses.
struct PushRouteCells {
  std::string_view clinic_id;
  GcraLimiter& push_limiter;
  // refuse_if_demoted bound to the shared primary flag and hint.
  std::function<std::optional<http::Response>()> refuse_if_demoted;
  HubDocumentStore& store;
  ChangeSender* changes = nullptr;  // none: accepted changes reach no stream
};

// The whole push after its inputs were read: limiter (429), clinic header (403), primary role
// (409), then the rows under the store's lock. Answers 200 with the refused rows' hub states.
http::Response handle_push(const PushRouteCells& cells, std::string_view collection, const http::Headers& headers,
                           std::string_view device_id, std::vector<PushRequest> rows);

}  // namespace morvid::sync_server
