/*
 * Answers the count and digest requests from one collection, read while the store's lock is held.
 * The digest walks the time index across the requested range and feeds each entry into a single
 * SHA-256, so the order of that index is the order of the hash input. A collection the store does
 * not hold is no error: it gives a count of 0 and the hash of no input.
 */
#include "sync_server/digest_count_routes.h"

#include <array>

#include "common/crypto.h"
#include "common/hex.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/route_reply.h"

namespace morvid::sync_server {

RangeDigest collection_range_digest(const CollectionStore* docs, std::uint64_t min_updated_at,
                                    std::uint64_t max_updated_at) {
  crypto::Sha256 hash;
  RangeDigest result;
  if (docs && min_updated_at <= max_updated_at) {
    // The empty id sorts before any other, so the walk begins at the first entry whose updatedAt
    // is min_updated_at or later and misses none at the bound itself.
    for (auto it = docs->time_index.lower_bound(TimeKey(min_updated_at, std::string_view()));
         it != docs->time_index.end() && it->first <= max_updated_at; ++it) {
      if (!docs->documents.count(it->second)) continue;
      // The first and last bytes stay zero and frame the number. An updatedAt of 258 (0x0102)
      // gives 00, then 02 01 00 00 00 00 00 00, then 00.
      std::array<std::uint8_t, 10> tail{};
      for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<std::uint8_t>(it->first >> (8 * i));
      hash.update(it->second);
      hash.update(crypto::ByteView(tail.data(), tail.size()));
      ++result.count;
    }
  }
  const crypto::Sha256Digest digest = hash.finish();
  result.digest = hex_encode(crypto::ByteView(digest.data(), digest.size()));
  return result;
}

std::string write_digest_response(const RangeDigest& digest, std::uint64_t min_updated_at,
                                  std::uint64_t max_updated_at) {
  std::string out;
  JsonObjectWriter reply(out);
  write_string_member(reply, "digest", digest.digest);
  write_u64_member(reply, "count", digest.count);
  {
    JsonObjectWriter range(reply.member("range"));
    write_u64_member(range, "minUpdatedAt", min_updated_at);
    write_u64_member(range, "maxUpdatedAt", max_updated_at);
    range.close();
  }
  reply.close();
  return out;
}

http::Response handle_digest(std::string_view clinic_id, HubDocumentStore& store, std::string_view collection,
                             const DigestQuery& query, const http::Headers& headers) {
  if (!clinic_header_matches(headers, clinic_id)) return wrong_clinic_reply();
  const std::uint64_t min = query.minUpdatedAt.value_or(0);
  // An absent bound opens the range on that side, and the reply's "range" shows the bound filled
  // in here.
  const std::uint64_t max = query.maxUpdatedAt.value_or(UINT64_MAX);
  auto held = store.lock();
  const RangeDigest digest = collection_range_digest(held->find_collection(collection), min, max);
  return http::Response::json(200, write_digest_response(digest, min, max));
}

http::Response handle_count(HubDocumentStore& store, std::string_view collection) {
  std::uint64_t count = 0;
  {
    auto held = store.lock();
    if (const CollectionStore* docs = held->find_collection(collection)) count = docs->size();
  }
  std::string body;
  JsonObjectWriter reply(body);
  write_u64_member(reply, "count", count);
  reply.close();
  return http::Response::json(200, std::move(body));
}

}  // namespace morvid::sync_server
