#include "sync_server/working_set.h"

#include <nlohmann/json.hpp>
#include <string>

namespace morvid::sync_server {

std::uint64_t pull_cutoff(std::uint64_t now_ms) {
  return now_ms >= kWorkingSetHorizonMs ? now_ms - kWorkingSetHorizonMs : 0;
}

std::uint64_t utc_day_start(std::uint64_t now_ms) { return now_ms - now_ms % kDayMs; }

std::uint64_t working_set_day_number(std::uint64_t now_ms) { return pull_cutoff(now_ms) / kDayMs; }

std::uint64_t appointment_start_time(const ReplicationDoc& doc) {
  if (!doc.rest.is_object()) return 0;
  auto member = doc.rest.find("startTime");
  if (member == doc.rest.end()) return 0;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

namespace {

const std::string* patient_id_of(const ReplicationDoc& doc) {
  if (!doc.rest.is_object()) return nullptr;
  auto member = doc.rest.find("patientId");
  if (member == doc.rest.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

bool appointment_is_current(const ReplicationDoc& doc, std::uint64_t cutoff, std::uint64_t day_start) {
  return appointment_start_time(doc) >= day_start || doc.updatedAt >= cutoff;
}

}  // namespace

void refresh_working_set(StoreContents& contents, std::uint64_t cutoff, std::uint64_t day_start,
                         std::uint64_t day_number) {
  if (!contents.working_set_dirty && contents.working_set_day == day_number) return;
  std::unordered_set<std::string> active;
  if (const CollectionStore* visits = contents.find_collection("visits")) {
    for (const auto& [id, doc] : visits->documents) {
      if (doc._deleted || doc.updatedAt < cutoff) continue;
      if (const std::string* patient = patient_id_of(doc)) active.insert(*patient);
    }
  }
  if (const CollectionStore* appointments = contents.find_collection("appointments")) {
    for (const auto& [id, doc] : appointments->documents) {
      if (doc._deleted || !appointment_is_current(doc, cutoff, day_start)) continue;
      if (const std::string* patient = patient_id_of(doc)) active.insert(*patient);
    }
  }
  contents.working_set = std::move(active);
  contents.working_set_dirty = false;
  contents.working_set_day = day_number;
}

bool working_set_filter(const ReplicationDoc& doc, std::string_view collection, std::uint64_t cutoff,
                        std::uint64_t day_start, const StoreContents& contents) {
  if (collection == "visits") return doc._deleted || doc.updatedAt >= cutoff;
  if (collection == "appointments") return doc._deleted || appointment_is_current(doc, cutoff, day_start);
  if (collection == "patients") {
    return doc._deleted || doc.updatedAt >= cutoff || contents.working_set.count(doc.id) > 0;
  }
  return true;
}

std::vector<ReplicationDoc> collect_working_set_page(const CollectionStore& docs, std::string_view collection,
                                                     std::uint64_t start, std::uint64_t limit, std::uint64_t cutoff,
                                                     std::uint64_t day_start, const StoreContents& contents) {
  std::vector<ReplicationDoc> page;
  for (auto it = docs.seq_index.lower_bound(start); it != docs.seq_index.end() && page.size() < limit; ++it) {
    auto doc = docs.documents.find(it->second);
    if (doc == docs.documents.end()) continue;
    if (working_set_filter(doc->second, collection, cutoff, day_start, contents)) page.push_back(doc->second);
  }
  return page;
}

}  // namespace morvid::sync_server
