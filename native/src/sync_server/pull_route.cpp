#include "sync_server/pull_route.h"

#include <string>

#include "sync_server/route_reply.h"
#include "sync_server/working_set.h"

namespace morvid::sync_server {

namespace {

std::uint64_t after(std::uint64_t seq) { return seq == UINT64_MAX ? seq : seq + 1; }

// The modes whose pages a caller follows by their checkpoint: every mode but the two look-ups.
bool is_paged_mode(const PullQuery& query) {
  return !query.mode || (*query.mode != "single-doc" && *query.mode != "by-patient");
}

// Newest first, strictly below (before_updated_at, before_id) and below the cutoff; every pair
// walked counts towards the limit, also one whose document is missing.
DocPage collect_backfill_page(const CollectionStore& docs, std::uint64_t before_updated_at, const std::string& before_id,
                              std::uint64_t cutoff, std::uint64_t limit, ReplyBudget& budget) {
  // Pairs at or above (cutoff, "") all have updatedAt at or above the cutoff and are passed over,
  // so the walk may start at the lower of the two bounds.
  TimeKey bound(before_updated_at, before_id);
  TimeKey horizon(cutoff, std::string_view());
  auto it = docs.time_index.lower_bound(horizon < bound ? horizon : bound);
  DocPage page;
  std::uint64_t walked = 0;
  while (it != docs.time_index.begin() && walked < limit) {
    --it;
    ++walked;
    const ReplicationDoc* doc = docs.find(it->second);
    if (!doc) continue;
    if (!budget.take(*doc)) break;
    page.push_back(doc);
  }
  return page;
}

}  // namespace

PullResponse select_pull_page(StoreContents& contents, std::string_view collection, const PullQuery& query,
                              HubDocumentStore& store, ReplyBudget& budget) {
  const std::uint64_t limit = query.limit.value_or(kDefaultPullLimit);
  const std::uint64_t seq = query.seq.value_or(0);
  const std::uint64_t cutoff = pull_cutoff(store.now_ms());
  const std::string_view mode = query.mode ? std::string_view(*query.mode) : std::string_view();

  PullResponse response;
  response.checkpoint = PullCheckpoint{query.id.value_or(std::string()), query.updatedAt.value_or(0), seq};
  const CollectionStore* docs = contents.find_collection(collection);

  if (mode == "working-set") {
    const std::uint64_t day_start = utc_day_start(store.now_ms());
    const std::uint64_t day_number = working_set_day_number(store.now_ms());
    refresh_working_set(contents, cutoff, day_start, day_number);
    if (docs) {
      response.documents =
          collect_working_set_page(*docs, collection, after(seq), limit, cutoff, day_start, contents, budget);
    }
    response.cutoff = cutoff;
  } else if (mode == "backfill") {
    if (docs) {
      response.documents = collect_backfill_page(*docs, query.beforeUpdatedAt.value_or(UINT64_MAX),
                                                 query.beforeId.value_or(std::string()), cutoff, limit, budget);
    }
    response.cutoff = cutoff;
  } else if (mode == "single-doc") {
    if (docs) {
      if (const ReplicationDoc* doc = docs->find(query.docId ? std::string_view(*query.docId) : std::string_view())) {
        if (budget.take(*doc)) response.documents.push_back(doc);
      }
    }
  } else if (mode == "by-patient") {
    if (docs) {
      response.documents = collect_patient_docs(*docs, collection,
                                                query.patientId ? std::string_view(*query.patientId) : std::string_view(),
                                                budget);
    }
  } else if (docs) {
    response.documents = collect_docs_after_seq(*docs, after(seq), limit, budget);
  }

  if (!response.documents.empty()) {
    const ReplicationDoc& last = *response.documents.back();
    response.checkpoint = PullCheckpoint{std::string(last.id), last.updatedAt, last.seq};
  }
  return response;
}

PullResponse select_pull_page(StoreContents& contents, std::string_view collection, const PullQuery& query,
                              HubDocumentStore& store) {
  ReplyBudget budget;
  return select_pull_page(contents, collection, query, store, budget);
}

http::Response handle_pull(const PullRouteCells& cells, std::string_view collection, const PullQuery& query,
                           const http::Headers& headers) {
  if (!clinic_header_matches(headers, cells.clinic_id)) return wrong_clinic_reply();
  auto held = cells.store.lock();
  // A page of the paged modes ends before the reply would pass the page target, and the caller
  // goes on from its checkpoint; the other modes have no checkpoint to go on from, so one that
  // cannot be signed whole is not written at all.
  const std::size_t room = is_paged_mode(query) ? kPageReplyTarget : kMaxReplyBody;
  ReplyBudget budget = ReplyBudget::page(room - pull_response_envelope_size(cells.schema_versions));
  PullResponse response = select_pull_page(*held, collection, query, cells.store, budget);
  if (budget.exceeded() && (response.documents.empty() || !is_paged_mode(query))) return oversized_reply();
  response.schema_versions = cells.schema_versions;
  response.schema_versions_declared = cells.schema_versions_declared;
  auto body = write_pull_response(response);
  if (!body) return unserialisable_reply(body.error());
  if (body->size() > kMaxReplyBody) return oversized_reply();
  return encrypted_json_reply(std::move(body).value());
}

}  // namespace morvid::sync_server
