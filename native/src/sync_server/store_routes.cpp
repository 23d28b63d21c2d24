/*
 * Turns requests into calls of the route logic for pull, push, stream, count and digest. The
 * handlers are coroutines that check the collection first and answer at the first input that
 * fails, so the order of the checks decides which error a client sees. Pull and push also spend
 * rate budgets before their route logic runs, and their replies are checked for size on the way
 * out. Store, limiters and change feed come from one shared SyncAppState. A separate middleware
 * charges the source address and calls the next handler only when that succeeds.
 */
#include "sync_server/store_routes.h"

#include <mutex>
#include <string>

#include "device_auth/request_verification.h"
#include "sync_server/change_stream_route.h"
#include "sync_server/demotion.h"
#include "sync_server/digest_count_routes.h"
#include "sync_server/pull_route.h"
#include "sync_server/push_route.h"
#include "sync_server/route_reply.h"

namespace morvid::sync_server {

namespace {

using boost::asio::awaitable;

http::Response refusal_reply(const InputRejection& rejection) {
  return http::Response::text(rejection.status, rejection.body);
}

// A reply too large to sign leaves the route marked as such, for the verification layer.
http::Response marked(http::Request& request, http::Response reply) {
  // The mark goes on the request because the layers around the handler still hold it; the reply
  // itself passes through unchanged.
  if (is_oversized_reply(reply)) request.extensions.insert(OversizedReply{});
  return reply;
}

// An absent parameter reaches extract_collection as empty text, so the verdict on a missing name
// is made there and not in each handler.
Extracted<std::string> collection_of(const http::Request& request) {
  const std::string* raw = request.param("collection");
  return extract_collection(raw ? std::string_view(*raw) : std::string_view());
}

awaitable<http::Response> pull(http::Request& request, const SyncAppState& state) {
  auto collection = collection_of(request);
  if (!collection) co_return refusal_reply(collection.rejection());
  auto query = extract_pull_query(request.target);
  // A malformed query is refused before any budget is touched, so it costs the device nothing
  // here.
  if (!query) co_return refusal_reply(query.rejection());
  // The device's own budget first, so that a device at its limit spends nothing of the others'.
  if (const auto* device = request.extensions.get<device_auth::VerifiedDevice>()) {
    if (!state.limits.device_pull->try_acquire(device->device_id)) co_return rate_limited_reply();
  }
  // This budget is shared by all devices. A request refused here has already spent from its
  // device's budget, which is not given back.
  if (!state.limits.pull->try_acquire()) co_return rate_limited_reply();
  const PullRouteCells cells{state.clinic_id, *state.store, *state.schema_versions, state.schema_versions_declared};
  co_return marked(request, handle_pull(cells, collection.value(), query.value(), request.headers));
}

// Checks run in the order collection, device, device budget, content type, body, rows. Moving one
// changes which refusal a request with several faults receives.
awaitable<http::Response> push(http::Request& request, const SyncAppState& state) {
  auto collection = collection_of(request);
  if (!collection) co_return refusal_reply(collection.rejection());
  auto device = device_auth::extract_verified_device(request);
  if (!device) co_return device_auth::missing_verified_device_reply(device.error());
  // The device's own budget before the one of every device (handle_push) and before its rows
  // are read.
  if (!state.limits.device_push->try_acquire(device.value().device_id)) co_return rate_limited_reply();

  const std::string* content_type = request.headers.find("content-type");
  // The view points into the header's own string and is used again after the body read, so the
  // content-type header must not be changed in between.
  const std::optional<std::string_view> media =
      content_type ? std::optional<std::string_view>(*content_type) : std::nullopt;
  if (!is_json_content_type(media)) co_return refusal_reply(unsupported_content_type_rejection());
  // A body over the limit and a failed read get different refusals, so TooLarge has to be tested
  // before the general ok() check.
  const http::BodyRead read = co_await request.read_body(kMaxJsonBodyBytes);
  if (read.outcome == http::BodyRead::Outcome::TooLarge) co_return refusal_reply(body_too_large_rejection());
  if (!read.ok()) co_return refusal_reply(body_read_failed_rejection(read.error));
  auto rows = read_push_body_placed(media, request.body(), state.store->document_memory());
  if (!rows) co_return refusal_reply(rows.rejection());

  const PushRouteCells cells{
      state.clinic_id, *state.push_limiter,
      [&state] {
        // The inner callable copies the hint while holding its mutex and releases it on return.
        // Both lambdas refer to state by reference, so they must not be kept beyond its life.
        return refuse_if_demoted(*state.primary, [&state] {
          std::lock_guard lock(state.primary_hint->mutex);
          return state.primary_hint->value;
        });
      },
      *state.store, state.changes.get()};
  co_return marked(request, handle_push(cells, collection.value(), request.headers, device.value().device_id,
                                        std::move(rows).value()));
}

// Unlike pull, a stream cannot start without a verified device, since its id is handed on together
// with the stream counters. No rate budget is spent in this handler.
awaitable<http::Response> stream(http::Request& request, const SyncAppState& state) {
  auto collection = collection_of(request);
  if (!collection) co_return refusal_reply(collection.rejection());
  auto query = extract_stream_query(request.target);
  if (!query) co_return refusal_reply(query.rejection());
  auto device = device_auth::extract_verified_device(request);
  if (!device) co_return device_auth::missing_verified_device_reply(device.error());
  const StreamRouteCells cells{state.clinic_id, state.store, *state.changes, state.stream_count, state.device_counts};
  co_return handle_pull_stream(cells, collection.value(), query.value(), device.value().device_id);
}

awaitable<http::Response> count(http::Request& request, const SyncAppState& state) {
  auto collection = collection_of(request);
  if (!collection) co_return refusal_reply(collection.rejection());
  co_return handle_count(*state.store, collection.value());
}

awaitable<http::Response> digest(http::Request& request, const SyncAppState& state) {
  auto collection = collection_of(request);
  if (!collection) co_return refusal_reply(collection.rejection());
  auto query = extract_digest_query(request.target);
  if (!query) co_return refusal_reply(query.rejection());
  co_return handle_digest(state.clinic_id, *state.store, collection.value(), query.value(), request.headers);
}

}  // namespace

namespace {

// The limiter is taken by value so that the coroutine frame owns a reference while next is
// suspended. The request and next are references and must outlive the whole await.
awaitable<http::Response> admit_by_address(std::shared_ptr<KeyedGcraLimiter> limiter, http::Request& request,
                                           const http::Handler& next) {
  // Unsigned, as every answer made before the request is verified.
  if (!limiter->try_acquire(request.remote_address)) co_return rate_limited_reply();
  co_return co_await next(request);
}

}  // namespace

// Captures only the limiter's shared pointer, not state, so the middleware does not depend on the
// life of the SyncAppState it was made from.
http::Middleware request_admission_layer(const SyncAppState& state) {
  return [limiter = state.limits.address](http::Request& request, const http::Handler& next) {
    return admit_by_address(limiter, request, next);
  };
}

// The handlers are matched by position and share one signature, so two swapped names would still
// compile and serve the wrong route.
CollectionHandlers store_collection_handlers() { return CollectionHandlers{pull, push, stream, count, digest}; }

}  // namespace morvid::sync_server
