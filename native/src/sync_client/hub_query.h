// Paths and queries of the sync client's hub requests: the twelve replicated collections that may
// name a route, the percent encoding of query values, and the exact query texts of the pull,
// back-fill pull, digest, push and change-stream requests (their order and separators are what
// the hub signs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvid::sync_client {

// patients, visits, ..., devices: the only collections whose names may enter a request path.
bool is_replicated_collection(std::string_view name);
// The twelve, in that order.
std::span<const std::string_view> replicated_collections();

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string percent_encode_query(std::string_view text);

struct PullQuery {
  std::string collection;
  std::string checkpoint_id;
  std::int64_t checkpoint_updated_at = 0;
  std::uint32_t limit = 0;
  std::optional<std::uint64_t> checkpoint_seq;
  std::optional<std::string> filter_mode;
  std::optional<std::string> doc_id;
  std::optional<std::string> patient_id;
};

struct BackfillQuery {
  std::string collection;
  std::optional<std::uint64_t> before_updated_at;
  std::optional<std::string> before_id;
  std::uint32_t limit = 0;
};

struct DigestQuery {
  std::string collection;
  std::optional<std::uint64_t> min_updated_at;
  std::optional<std::uint64_t> max_updated_at;
};

// "/<collection>/pull?id=...&updatedAt=...&limit=..." then seq, mode, docId, patientId when given.
std::string pull_path_and_query(const PullQuery& q);
// "/<collection>/pull?mode=backfill&limit=..." then beforeUpdatedAt and beforeId when given.
std::string backfill_path_and_query(const BackfillQuery& q);
// "/<collection>/digest?" then the given bounds joined with "&" (ends in "?" with none).
std::string digest_path_and_query(const DigestQuery& q);
// "/<collection>/push".
std::string push_path(std::string_view collection);
// "/<collection>/pull/stream?clinicId=..." then "&deviceId=..." when given: the change stream.
std::string stream_path_and_query(std::string_view collection, std::string_view clinic_id,
                                  const std::optional<std::string>& device_id);

}  // namespace morvid::sync_client
