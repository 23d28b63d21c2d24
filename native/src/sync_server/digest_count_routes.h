// GET /:collection/count and GET /:collection/digest: how many documents the hub holds for a
// collection, and a SHA-256 fingerprint of the ids and updatedAt values in an inclusive updatedAt
// range. The digest's input bytes are shared with the devices, which compute the same value:
// per document in (updatedAt, id) order, the id's UTF-8 bytes, 0x00, updatedAt as eight
// little-endian bytes, 0x00.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "sync_server/document_store.h"
#include "sync_server/json/route_inputs.h"

namespace morvid::sync_server {

struct RangeDigest {
  std::string digest;  // 64 lower-case hex characters
  std::uint64_t count = 0;
};

// The digest of the documents with min <= updatedAt <= max (empty when min > max or there is no
// collection). Called with the store's lock held.
RangeDigest collection_range_digest(const CollectionStore* docs, std::uint64_t min_updated_at,
                                    std::uint64_t max_updated_at);

// {"digest":..,"count":..,"range":{"minUpdatedAt":..,"maxUpdatedAt":..}}
std::string write_digest_response(const RangeDigest& digest, std::uint64_t min_updated_at,
                                  std::uint64_t max_updated_at);

// 403 null for a missing or different clinic header; otherwise 200 with the digest reply.
http::Response handle_digest(std::string_view clinic_id, HubDocumentStore& store, std::string_view collection,
                             const DigestQuery& query, const http::Headers& headers);

// 200 {"count":N}, tombstones included; 0 for a collection the store does not hold.
http::Response handle_count(HubDocumentStore& store, std::string_view collection);

}  // namespace morvid::sync_server
