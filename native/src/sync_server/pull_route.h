// GET /:collection/pull: one page of a collection out of the store. Modes: live (after a
// sequence checkpoint, the default), "working-set" (the same walk restricted to the working
// set), "backfill" (history below the working-set horizon, newest first, below a cursor),
// "single-doc" and "by-patient". The page, its checkpoint and the reply are made under one hold
// of the store's lock.
#pragma once

#include <optional>
#include <string_view>

#include "common/http/message.h"
#include "sync_server/document_store.h"
#include "sync_server/json/route_inputs.h"

namespace morvid::sync_server {

inline constexpr std::uint64_t kDefaultPullLimit = 100;

// The cells of the hub's application state that the pull route reads.
struct PullRouteCells {
  std::string_view clinic_id;
  HubDocumentStore& store;
  const SchemaVersions& schema_versions;
  bool schema_versions_declared = false;
};

// The page and its checkpoint (no lock taken: the caller holds the store's lock); the page stops
// growing once it certainly will not fit in a signed reply (the budget says so).
PullResponse select_pull_page(StoreContents& contents, std::string_view collection, const PullQuery& query,
                              HubDocumentStore& store, ReplyBudget& budget);
PullResponse select_pull_page(StoreContents& contents, std::string_view collection, const PullQuery& query,
                              HubDocumentStore& store);

// 403 null for a missing or different clinic header; otherwise 200 with the PullResponse and
// "x-morvid-encrypted: true". A live, working-set or backfill page ends early where one more
// document could take the reply over the signing limit (a single document at the size limit
// always fits); a single-doc or by-patient reply over that limit is the bare 500.
http::Response handle_pull(const PullRouteCells& cells, std::string_view collection, const PullQuery& query,
                           const http::Headers& headers);

}  // namespace morvid::sync_server
