/*
 * Builds request targets by plain concatenation: a collection segment, a fixed route, then query
 * parameters in a fixed order, with text values passed through the percent encoding and numbers
 * written in decimal. The builders keep no state and do not check the collection against the list;
 * that is a separate question a caller asks first. Since the resulting text is what gets signed,
 * reordering parameters or changing the encoding changes the signed bytes.
 */
#include "sync_client/hub_query.h"

#include <array>

namespace morvid::sync_client {

namespace {

constexpr std::array<std::string_view, 12> kReplicatedCollections = {
    "patients",       "visits", "appointments",     "doctors",        "doctorSchedules", "appointmentTypes",
    "clinicSettings", "staff",  "auditLogs", "auditLogsArchive", "sessionEvents",   "devices"};

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A path segment: the collection is one of the twelve plain names, so this is the name itself;
// encoding it anyway keeps any other text from changing the path's shape.
std::string segment(std::string_view collection) { return percent_encode_query(collection); }

}  // namespace

std::span<const std::string_view> replicated_collections() { return kReplicatedCollections; }

// Exact, case-sensitive match: "visits" is found, "Visits" and the empty name are not.
bool is_replicated_collection(std::string_view name) {
  for (std::string_view c : kReplicatedCollections) {
    if (c == name) return true;
  }
  return false;
}

std::string percent_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Made unsigned first, because a plain char may be negative from 0x80 up and the shift below
    // would then index outside kHex. Example: the byte 0xC3 gives 0xC and 0x3, written as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string pull_path_and_query(const PullQuery& q) {
  std::string out = "/" + segment(q.collection) + "/pull?id=" + percent_encode_query(q.checkpoint_id) +
                    "&updatedAt=" + std::to_string(q.checkpoint_updated_at) + "&limit=" + std::to_string(q.limit);
  // Presence decides, not the value: a sequence of 0 is sent as "&seq=0", while an absent one
  // leaves the parameter out.
  if (q.checkpoint_seq) out += "&seq=" + std::to_string(*q.checkpoint_seq);
  // The modes the web UI sends are plain words, which the encoding leaves as they are.
  if (q.filter_mode) out += "&mode=" + percent_encode_query(*q.filter_mode);
  if (q.doc_id) out += "&docId=" + percent_encode_query(*q.doc_id);
  if (q.patient_id) out += "&patientId=" + percent_encode_query(*q.patient_id);
  return out;
}

std::string backfill_path_and_query(const BackfillQuery& q) {
  std::string out = "/" + segment(q.collection) + "/pull?mode=backfill&limit=" + std::to_string(q.limit);
  // The two bounds are independent here: either may be sent without the other.
  if (q.before_updated_at) out += "&beforeUpdatedAt=" + std::to_string(*q.before_updated_at);
  if (q.before_id) out += "&beforeId=" + percent_encode_query(*q.before_id);
  return out;
}

std::string digest_path_and_query(const DigestQuery& q) {
  std::string out = "/" + segment(q.collection) + "/digest?";
  if (q.min_updated_at) out += "minUpdatedAt=" + std::to_string(*q.min_updated_at);
  if (q.max_updated_at) {
    // The separator is needed only after a first bound. With a maximum of 20 alone the query is
    // "?maxUpdatedAt=20"; with a minimum of 5 too it is "?minUpdatedAt=5&maxUpdatedAt=20".
    if (q.min_updated_at) out += "&";
    out += "maxUpdatedAt=" + std::to_string(*q.max_updated_at);
  }
  return out;
}

std::string push_path(std::string_view collection) { return "/" + segment(collection) + "/push"; }

std::string stream_path_and_query(std::string_view collection, std::string_view clinic_id,
                                  const std::optional<std::string>& device_id) {
  std::string out = "/" + segment(collection) + "/pull/stream?clinicId=" + percent_encode_query(clinic_id);
  if (device_id) out += "&deviceId=" + percent_encode_query(*device_id);
  return out;
}

}  // namespace morvid::sync_client
