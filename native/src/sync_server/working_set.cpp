/*
 * Decides which documents a first pull receives and keeps the active-patient marks behind that
 * choice. Pushes remove and add marks as rows change; refresh_working_set fixes the times the
 * marks are judged by, and the filter reads both. The refresh therefore has to run before patients
 * are filtered.
 */
#include "sync_server/working_set.h"

namespace morvid::sync_server {

std::uint64_t pull_cutoff(std::uint64_t now_ms) {
  return now_ms >= kWorkingSetHorizonMs ? now_ms - kWorkingSetHorizonMs : 0;
}

// For 200,000,000 the remainder is 27,200,000, which gives 172,800,000, the start of day 2.
std::uint64_t utc_day_start(std::uint64_t now_ms) { return now_ms - now_ms % kDayMs; }

std::uint64_t working_set_day_number(std::uint64_t now_ms) { return pull_cutoff(now_ms) / kDayMs; }

std::uint64_t appointment_start_time(const ReplicationDoc& doc) { return doc.rest.start_time(); }

bool marks_working_set(std::string_view collection) { return collection == "visits" || collection == "appointments"; }

void forget_working_set_marks(StoreContents& contents, std::string_view collection, const ReplicationDoc& before) {
  // The flag tells appointment marks from visit marks; removal and addition must pass the same one
  // for a collection.
  if (marks_working_set(collection)) contents.active_patients.remove(before, collection == "appointments");
}

void note_working_set_marks(StoreContents& contents, std::string_view collection, const ReplicationDoc& stored) {
  if (marks_working_set(collection)) contents.active_patients.add(stored, collection == "appointments");
}

namespace {

bool appointment_is_current(const ReplicationDoc& doc, std::uint64_t cutoff, std::uint64_t day_start) {
  // An old appointment stays current if it starts today or later, or if it was edited since the
  // cutoff.
  return appointment_start_time(doc) >= day_start || doc.updatedAt >= cutoff;
}

// The marks counted afresh from the collections, as the push route would have left them.
void recount_active_patients(StoreContents& contents) {
  // Starting from empty marks matters, as adding to the existing ones would count documents twice.
  contents.active_patients = ActivePatients{};
  for (const char* name : {"visits", "appointments"}) {
    if (const CollectionStore* docs = contents.find_collection(name)) {
      docs->documents.for_each([&](const ReplicationDoc& doc) { note_working_set_marks(contents, name, doc); });
    }
  }
}

}  // namespace

void refresh_working_set(StoreContents& contents, std::uint64_t cutoff, std::uint64_t day_start,
                         std::uint64_t day_number) {
  // A new day recounts everything. On the same day a dirty view keeps its marks and only takes the
  // new times, and a clean one is left alone.
  if (contents.working_set_day != day_number) {
    recount_active_patients(contents);
  } else if (!contents.working_set_dirty) {
    return;
  }
  contents.working_set_cutoff = cutoff;
  contents.working_set_day_start = day_start;
  contents.working_set_dirty = false;
  contents.working_set_day = day_number;
}

bool working_set_filter(const ReplicationDoc& doc, std::string_view collection, std::uint64_t cutoff,
                        std::uint64_t day_start, const StoreContents& contents) {
  if (collection == "visits") return doc._deleted || doc.updatedAt >= cutoff;
  if (collection == "appointments") return doc._deleted || appointment_is_current(doc, cutoff, day_start);
  if (collection == "patients") {
    // The patient's own age is judged by the caller's cutoff, but activity by the times stored at
    // the last refresh.
    return doc._deleted || doc.updatedAt >= cutoff ||
           contents.active_patients.active(doc.id, contents.working_set_cutoff, contents.working_set_day_start);
  }
  return true;
}

DocPage collect_working_set_page(const CollectionStore& docs, std::string_view collection, std::uint64_t start,
                                 std::uint64_t limit, std::uint64_t cutoff, std::uint64_t day_start,
                                 const StoreContents& contents, ReplyBudget& budget) {
  DocPage page;
  for (auto it = docs.seq_index.lower_bound(start); it != docs.seq_index.end() && page.size() < limit; ++it) {
    const ReplicationDoc* doc = docs.find(it->second);
    // Skipped documents count towards neither the limit nor the budget.
    if (!doc || !working_set_filter(*doc, collection, cutoff, day_start, contents)) continue;
    // Ending here, and not trying a smaller later document, keeps the page free of gaps in seq
    // order.
    if (!budget.take(*doc)) break;
    page.push_back(doc);
  }
  return page;
}

}  // namespace morvid::sync_server
