/*
 * Connects the four pairing routes to the functions in pair_routes. A handler first extracts its
 * input, from a JSON body or from the query, and answers a rejection at once; otherwise it passes
 * the parsed values on and serialises the answer. The handlers share one immutable
 * PairingRouteState, owned jointly by the route closures and the running coroutines.
 */
#include "pairing_server/pair_http.h"

#include <optional>
#include <string>

#include "sync_server/json/body_readers.h"
#include "sync_server/json/route_inputs.h"

namespace morvid::pairing_server {

namespace {

using sync_server::Extracted;
using sync_server::InputRejection;

// Input refusals go out as plain text, whereas refusals from pair_routes take the JSON path below.
http::Response rejection_response(const InputRejection& rejection) {
  return http::Response::text(rejection.status, rejection.body);
}

http::Response answer_response(const PairRouteAnswer& answer) {
  // A null body is sent as the text null, which is what a clinic mismatch produces along with its
  // 403.
  return http::Response::json(answer.status, answer.body.dump());
}

// The view points into the request's own header storage, so it must not outlive the request. An
// absent header gives nullopt, which is distinct from one that is present but empty.
std::optional<std::string_view> header_value(const http::Request& request, std::string_view name) {
  const std::string* value = request.headers.find(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

// The JSON body extraction in its order: the media type, then the whole body under the pairing
// routes' limit; the reader then refuses what is not JSON (400) or not of the route's shape (422).
template <class T>
boost::asio::awaitable<Extracted<T>> read_json_body(http::Request& request,
                                                    Extracted<T> (*reader)(std::optional<std::string_view>,
                                                                           std::string_view)) {
  const std::optional<std::string_view> content_type = header_value(request, "content-type");
  // Decided before the body is read, so a request with the wrong media type costs no buffering.
  if (!sync_server::is_json_content_type(content_type)) co_return sync_server::unsupported_content_type_rejection();
  const http::BodyRead read = co_await request.read_body(kPairingBodyLimit);
  if (read.outcome == http::BodyRead::Outcome::TooLarge) co_return sync_server::body_too_large_rejection();
  if (read.outcome == http::BodyRead::Outcome::Failed) co_return sync_server::body_read_failed_rejection(read.error);
  // request.body() is used only after read_body has reported neither of the failures above.
  co_return reader(content_type, request.body());
}

}  // namespace

// For "/pair/status?session_id=ab&x=1" the result is "ab". Unknown keys are skipped, while a
// second session_id is refused even if it repeats the same value.
Extracted<std::string> extract_pair_status_query(std::string_view target) {
  static constexpr std::string_view kPrefix = "Failed to deserialize query string: ";
  std::optional<std::string> session_id;
  for (auto& [key, value] : sync_server::parse_form_urlencoded(sync_server::query_component(target))) {
    if (key != "session_id") continue;
    if (session_id) return InputRejection{400, std::string(kPrefix) + "duplicate field `session_id`"};
    session_id = std::move(value);
  }
  // Tests presence, not content: an empty value passes, and the session lookup then decides.
  if (!session_id) return InputRejection{400, std::string(kPrefix) + "missing field `session_id`"};
  return std::move(*session_id);
}

namespace {

using StateHandle = std::shared_ptr<const PairingRouteState>;

// Coroutines take the state by value, so nothing they use lives in the router's closures.
boost::asio::awaitable<http::Response> handle_pair_start(StateHandle state, http::Request& request) {
  auto body = co_await read_json_body(request, &sync_server::read_pair_start_body);
  if (!body) co_return rejection_response(body.rejection());
  // The remote address goes along because pair_start counts attempts and live sessions per source
  // address.
  co_return answer_response(
      pair_start(*state, header_value(request, "x-morvid-clinicid"), body.value(), request.remote_address));
}

boost::asio::awaitable<http::Response> handle_pair_status(StateHandle state, http::Request& request) {
  auto session_id = extract_pair_status_query(request.target);
  if (!session_id) co_return rejection_response(session_id.rejection());
  // No clinic header is passed on this route; the session id alone selects what is reported.
  co_return answer_response(pair_status(*state, session_id.value()));
}

boost::asio::awaitable<http::Response> handle_pair_prove(StateHandle state, http::Request& request) {
  auto body = co_await read_json_body(request, &sync_server::read_pair_prove_body);
  if (!body) co_return rejection_response(body.rejection());
  co_return answer_response(pair_prove(*state, header_value(request, "x-morvid-clinicid"), body.value()));
}

boost::asio::awaitable<http::Response> handle_pair_confirm(StateHandle state, http::Request& request) {
  auto body = co_await read_json_body(request, &sync_server::read_pair_confirm_body);
  if (!body) co_return rejection_response(body.rejection());
  // Of the parsed body only the session id is used; the device's id and public key come from the
  // stored session, so a confirm cannot replace them.
  co_return answer_response(pair_confirm(*state, header_value(request, "x-morvid-clinicid"), body.value().session_id));
}

}  // namespace

http::Router build_pairing_router(PairingRouteState state) {
  // Each closure below copies this pointer, so the state lives as long as the router or any
  // handler still running.
  auto shared = std::make_shared<const PairingRouteState>(std::move(state));
  http::Router router;
  router.route("POST", "/pair/start", [shared](http::Request& r) { return handle_pair_start(shared, r); });
  router.route("POST", "/pair/prove", [shared](http::Request& r) { return handle_pair_prove(shared, r); });
  router.route("GET", "/pair/status", [shared](http::Request& r) { return handle_pair_status(shared, r); });
  router.route("POST", "/pair/confirm", [shared](http::Request& r) { return handle_pair_confirm(shared, r); });
  return router;
}

}  // namespace morvid::pairing_server
