/*
 * Turns the arguments of five dispatcher commands into hub requests, sends them and answers the
 * accepted reply as parsed JSON. Control passes from a bound lambda, which checks the collection
 * where there is one, through a command coroutine, which puts pull, back-fill and push inside a
 * timing call, to an inner body that builds the request and gives it to the hub sender. The bodies
 * share the per-hub caches of instance id and epoch: a "/status" reply fills them and signing
 * depends on them. A push is refused until both are cached and the hub has answered a signed
 * request with a verified signature, so a "/status" and a signed GET normally come before it.
 */
#include "sync_client/sync_client_commands.h"

#include <boost/asio/this_coro.hpp>

#include "device_auth/client_state.h"
#include "lib/dispatcher.h"
#include "sync_client/hub_request.h"
#include "sync_client/hub_send.h"
#include "sync_client/sync_http_client.h"
#include "sync_client/sync_perf.h"
#include "sync_server/json/json_writer.h"

namespace morvid::sync_client {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
// Replies are handed on with the members in the order the hub wrote them.
using ordered = nlohmann::ordered_json;

// Compares the whole text, so "/status/" or "/status?x=1" counts as an ordinary path.
bool is_status_path(std::string_view path) { return path == "/status" || path == "/health"; }

// The body and `status_path` keep their defaults here; hub_signed_get sets the flag itself
// afterwards.
HubRequest get_request(HubOperation op, std::string hub_base_url, std::string path_and_query, std::string clinic_id) {
  HubRequest request;
  request.op = op;
  request.method = "GET";
  request.hub_base_url = std::move(hub_base_url);
  request.path_and_query = std::move(path_and_query);
  request.clinic_id = std::move(clinic_id);
  return request;
}

// A GET on the shared client, signed when it can be.
awaitable<Result<std::string>> shared_get(HubRequest request) {
  // Has to come before the next statement, which moves the request away. When no signing results,
  // the request still goes out, unsigned.
  auto signing = sign_get_when_possible(request);
  auto sending = send_hub_request(sync_http_client(), std::move(request), std::move(signing));
  co_return co_await std::move(sending);
}

// A failure keeps its text and skips the parser, since there are no reply bytes to read.
Result<ordered> as_json(const Result<std::string>& body) {
  if (!body) return make_error(body.error());
  return parse_reply_json(*body);
}

// "/status" fills the per-hub caches with what the hub says it is, each member on its own.
void prime_caches_from_status(std::string_view hub_base_url, const ordered& status) {
  // A reply such as `[]` leaves both caches as they were, and is still answered to the caller.
  if (!status.is_object()) return;
  // The hub's `bootNonce` serves as its instance id in signing. The type is tested first because
  // get_ref throws on a value that is not a string; a missing or non-string member leaves the
  // cached value in place.
  if (auto it = status.find("bootNonce"); it != status.end() && it->is_string()) {
    device_auth::cache_hub_instance_id(hub_base_url, it->get_ref<const std::string&>());
  }
  if (auto it = status.find("requestEpoch"); it != status.end() && it->is_string()) {
    device_auth::cache_request_epoch(hub_base_url, it->get_ref<const std::string&>());
  }
}

// ---- argument reading --------------------------------------------------------------------------

Error not_replicated(std::string_view command, std::string_view collection) {
  // For command "lan_sync_pull" and collection "foo" the text reads: invalid args `collection` for
  // command `lan_sync_pull`: `foo` is not a replicated collection.
  return make_error("invalid args `collection` for command `" + std::string(command) + "`: `" +
                    std::string(collection) + "` is not a replicated collection");
}

// The checkpoint time is read as signed, unlike the unsigned time bounds of the other two queries.
// The last four arguments go through the optional readers, the first four do not. The collection
// is not checked here; the bound command does that before it sends anything.
PullQuery pull_query(const lib::CommandArgs& args) {
  PullQuery q;
  q.collection = args.text("collection");
  q.checkpoint_id = args.text("checkpointId");
  q.checkpoint_updated_at = args.i64("checkpointUpdatedAt");
  q.limit = static_cast<std::uint32_t>(args.u64("limit"));
  q.checkpoint_seq = args.opt_u64("checkpointSeq");
  q.filter_mode = args.opt_text("filterMode");
  q.doc_id = args.opt_text("docId");
  q.patient_id = args.opt_text("patientId");
  return q;
}

BackfillQuery backfill_query(const lib::CommandArgs& args) {
  BackfillQuery q;
  q.collection = args.text("collection");
  q.before_updated_at = args.opt_u64("beforeUpdatedAt");
  q.before_id = args.opt_text("beforeId");
  q.limit = static_cast<std::uint32_t>(args.u64("limit"));
  return q;
}

// Carries no limit, so there is no page size that a timing call could report.
DigestQuery digest_query(const lib::CommandArgs& args) {
  DigestQuery q;
  q.collection = args.text("collection");
  q.min_updated_at = args.opt_u64("minUpdatedAt");
  q.max_updated_at = args.opt_u64("maxUpdatedAt");
  return q;
}

}  // namespace

// ---- bodies ------------------------------------------------------------------------------------

awaitable<Result<ordered>> hub_signed_get(std::string hub_base_url, std::string path, std::string clinic_id) {
  // The base URL and the path are copied, not moved, because both are needed again once the reply
  // is in.
  HubRequest request = get_request(HubOperation::Get, hub_base_url, path, std::move(clinic_id));
  // Set before the signing step, which takes the request as it stands.
  request.status_path = is_status_path(path);
  auto signing = sign_get_when_possible(request);
  // A client of the call's own, with its own connections and the 3 s limit (the retry's too).
  auto executor = co_await boost::asio::this_coro::executor;
  // Lives in this coroutine's frame, so it outlasts the await below, which uses it by reference.
  http::Client client(executor, signed_get_client_options());
  auto sending = send_hub_request(client, std::move(request), std::move(signing));
  Result<std::string> body = co_await std::move(sending);
  Result<ordered> value = as_json(body);
  // Only a "/status" reply that was accepted and parsed fills the caches; "/health" does not. It
  // happens before the result is returned, so a command started after this one finds the hub's
  // identity.
  if (value && path == "/status") prime_caches_from_status(hub_base_url, *value);
  co_return value;
}

// An awaitable does not start until it is awaited, so the arguments are held by value in the
// coroutine's frame and not as references to a caller's locals.
awaitable<Result<std::string>> lan_sync_pull_inner(std::string hub_base_url, std::string clinic_id, PullQuery query) {
  auto sending = shared_get(
      get_request(HubOperation::Pull, std::move(hub_base_url), pull_path_and_query(query), std::move(clinic_id)));
  co_return co_await std::move(sending);
}

// Takes the same way as the pull: over the shared client and signed when possible, so it may go
// out unsigned, which a push may not.
awaitable<Result<std::string>> lan_sync_backfill_pull_inner(std::string hub_base_url, std::string clinic_id,
                                                            BackfillQuery query) {
  auto sending = shared_get(get_request(HubOperation::BackfillPull, std::move(hub_base_url),
                                        backfill_path_and_query(query), std::move(clinic_id)));
  co_return co_await std::move(sending);
}

awaitable<Result<std::string>> lan_sync_digest_inner(std::string hub_base_url, std::string clinic_id,
                                                     DigestQuery query) {
  auto sending = shared_get(
      get_request(HubOperation::Digest, std::move(hub_base_url), digest_path_and_query(query), std::move(clinic_id)));
  co_return co_await std::move(sending);
}

// A failed write drops whatever `out` holds, so the caller gets the whole text or an error. Rows
// of [{"b":1,"a":2}] come out as [{"a":2,"b":1}].
Result<std::string> push_body(const json& rows) {
  std::string out;
  if (Status written = sync_server::write_json_value(out, rows); !written) return std::move(written).take_error();
  return out;
}

namespace {

// The two members belong together: the signature covers this method, path and body, so the request
// must not change afterwards. `signing` is not optional, which keeps an unsigned push from being
// passed on.
struct PreparedPush {
  HubRequest request;
  RequestSigning signing;
};

// Steps 2 to 6 of the push, before anything is sent.
Result<PreparedPush> prepare_push(std::string hub_base_url, std::string clinic_id, std::string_view collection,
                                  const json& rows) {
  // The body is written once: these bytes are hashed, sent, and sent again by a retry.
  auto body = push_body(rows);
  if (!body) return std::move(body).take_error();
  HubRequest request;
  request.op = HubOperation::Push;
  request.method = "POST";
  request.hub_base_url = std::move(hub_base_url);
  request.path_and_query = push_path(collection);
  request.clinic_id = std::move(clinic_id);
  request.body = std::move(*body);

  // Nothing unsigned is ever sent, and nothing before the hub's identity is known.
  auto instance_id = device_auth::cached_hub_instance_id(request.hub_base_url);
  // The id is looked up first, so when neither value is cached the caller is told about the id.
  if (!instance_id) return make_error(std::string(kPushNoInstanceIdText));
  auto epoch = device_auth::cached_request_epoch(request.hub_base_url);
  if (!epoch) return make_error(std::string(kPushNoEpochText));
  // The cached identity came from an unsigned "/status": documents go only to a hub that has
  // since answered a signed request under the clinic key. Checked before signing, so that a
  // refusal takes no value of the request counter.
  if (!hub_answered_verified(request.hub_base_url)) return make_error(std::string(kPushHubNotVerifiedText));
  // Signs the path and body held in the request itself, so this must come before the request is
  // moved into the result.
  auto headers = device_auth::sign_hub_request("POST", request.path_and_query, crypto::as_bytes(request.body),
                                               *instance_id, *epoch);
  if (!headers) return make_error(std::string(kPushNoCredentialText));
  // The id and epoch travel with the headers because the recovery after a 401 compares the refusal
  // with the pair that was signed.
  return PreparedPush{std::move(request), RequestSigning{std::move(*instance_id), std::move(*epoch), std::move(*headers)}};
}

}  // namespace

awaitable<Result<std::string>> lan_sync_push_inner(std::string hub_base_url, std::string clinic_id,
                                                   std::string collection, json rows) {
  // A plain function that finishes before the first suspension, so a refused push returns without
  // touching the HTTP client.
  Result<PreparedPush> prepared = prepare_push(std::move(hub_base_url), std::move(clinic_id), collection, rows);
  if (!prepared) co_return std::move(prepared).take_error();
  // Sent on the shared client and judged; the reply must verify against this signature.
  auto sending = send_hub_request(sync_http_client(), std::move(prepared->request), std::move(prepared->signing));
  co_return co_await std::move(sending);
}

// ---- commands ----------------------------------------------------------------------------------

awaitable<Result<ordered>> lan_sync_pull(std::string hub_base_url, std::string clinic_id, PullQuery query) {
  // The limit and the collection are copied out before the lambda below takes the query.
  const std::uint64_t docs = query.limit;
  std::string collection = query.collection;
  // An ordinary function that returns the inner coroutine. Calling it copies the captures into
  // that coroutine's own parameters, so the started body does not depend on the lambda staying
  // alive.
  SyncOperation operation = [hub_base_url = std::move(hub_base_url), clinic_id = std::move(clinic_id),
                               query = std::move(query)]() { return lan_sync_pull_inner(hub_base_url, clinic_id, query); };
  // `docs` is the limit asked for, not the number of documents received: it is fixed before the
  // request is sent.
  auto measured = measure_sync_call("lan_sync_pull_inner", std::move(collection), mode_for_page_size(docs), docs,
                                    std::move(operation));
  Result<std::string> body = co_await std::move(measured);
  // Parsing starts after the measured call has ended, so it is not part of the timed work.
  co_return as_json(body);
}

awaitable<Result<ordered>> lan_sync_backfill_pull(std::string hub_base_url, std::string clinic_id, BackfillQuery query) {
  const std::uint64_t docs = query.limit;
  std::string collection = query.collection;
  SyncOperation operation = [hub_base_url = std::move(hub_base_url), clinic_id = std::move(clinic_id),
                               query = std::move(query)]() {
    return lan_sync_backfill_pull_inner(hub_base_url, clinic_id, query);
  };
  // The mode is fixed here, whereas pull and push derive theirs from the page size.
  auto measured = measure_sync_call("lan_sync_backfill_pull_inner", std::move(collection), SyncMode::Backfill, docs,
                                    std::move(operation));
  Result<std::string> body = co_await std::move(measured);
  co_return as_json(body);
}

awaitable<Result<ordered>> lan_sync_digest(std::string hub_base_url, std::string clinic_id, DigestQuery query) {
  auto sending = lan_sync_digest_inner(std::move(hub_base_url), std::move(clinic_id), std::move(query));
  Result<std::string> body = co_await std::move(sending);
  co_return as_json(body);
}

awaitable<Result<ordered>> lan_sync_push(std::string hub_base_url, std::string clinic_id, std::string collection,
                                      json rows) {
  // Three rows give 3. A value that is not an array counts as 0 for the timing and the mode, and
  // still goes on to the push body.
  const std::uint64_t docs = rows.is_array() ? rows.size() : 0;
  std::string timed_collection = collection;
  SyncOperation operation = [hub_base_url = std::move(hub_base_url), clinic_id = std::move(clinic_id),
                               collection = std::move(collection), rows = std::move(rows)]() {
    return lan_sync_push_inner(hub_base_url, clinic_id, collection, rows);
  };
  auto measured = measure_sync_call("lan_sync_push_inner", std::move(timed_collection), mode_for_page_size(docs), docs,
                                    std::move(operation));
  Result<std::string> body = co_await std::move(measured);
  co_return as_json(body);
}

// These lambdas are coroutines themselves. They take their arguments by value and capture nothing,
// because captures would belong to the lambda object and not to the coroutine's frame.
void bind_sync_client_commands(lib::Dispatcher& d) {
  d.bind_task("lan_sync_get", [](lib::CommandArgs args, lib::CommandContext) -> awaitable<lib::CommandOutput> {
    auto running = hub_signed_get(args.text("hubBaseUrl"), args.text("path"), args.text("clinicId"));
    co_return co_await std::move(running);
  });
  d.bind_task("lan_sync_digest", [](lib::CommandArgs args, lib::CommandContext) -> awaitable<lib::CommandOutput> {
    DigestQuery q = digest_query(args);
    // Checked while `q` still holds the name, and before any request is built; the refusal is an
    // ordinary command error.
    if (!is_replicated_collection(q.collection)) co_return not_replicated("lan_sync_digest", q.collection);
    auto running = lan_sync_digest(args.text("hubBaseUrl"), args.text("clinicId"), std::move(q));
    co_return co_await std::move(running);
  });
  d.bind_task("lan_sync_pull", [](lib::CommandArgs args, lib::CommandContext) -> awaitable<lib::CommandOutput> {
    PullQuery q = pull_query(args);
    if (!is_replicated_collection(q.collection)) co_return not_replicated("lan_sync_pull", q.collection);
    auto running = lan_sync_pull(args.text("hubBaseUrl"), args.text("clinicId"), std::move(q));
    co_return co_await std::move(running);
  });
  d.bind_task("lan_sync_backfill_pull",
              [](lib::CommandArgs args, lib::CommandContext) -> awaitable<lib::CommandOutput> {
                BackfillQuery q = backfill_query(args);
                if (!is_replicated_collection(q.collection)) {
                  co_return not_replicated("lan_sync_backfill_pull", q.collection);
                }
                auto running = lan_sync_backfill_pull(args.text("hubBaseUrl"), args.text("clinicId"), std::move(q));
                co_return co_await std::move(running);
              });
  d.bind_task("lan_sync_push", [](lib::CommandArgs args, lib::CommandContext) -> awaitable<lib::CommandOutput> {
    std::string collection = args.text("collection");
    // Checked before `rows` is read, so a wrong collection is reported whatever the rows hold.
    if (!is_replicated_collection(collection)) co_return not_replicated("lan_sync_push", collection);
    auto running = lan_sync_push(args.text("hubBaseUrl"), args.text("clinicId"), std::move(collection),
                                 args.json("rows"));
    co_return co_await std::move(running);
  });
}

}  // namespace morvid::sync_client
