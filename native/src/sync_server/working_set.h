// The working set of the pull route's first pass: recent records, every deletion, current and
// future appointments, and the full records of the active patients (those with a recent visit
// or a recent, current or future appointment). Which patients are active is kept in the store
// as pushes to visits and appointments land; a refresh, at most once per UTC day plus once after
// each such push, fixes the cutoff and day start it is judged by, and once a day the marks are
// counted afresh from the two collections.
#pragma once

#include <cstdint>
#include <string_view>

#include "sync_server/document_store.h"

namespace morvid::sync_server {

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kWorkingSetHorizonMs = 31'536'000'000;  // 365 days

// now − 365 days, 0 when that would be negative.
std::uint64_t pull_cutoff(std::uint64_t now_ms);
// The start of the current UTC day.
std::uint64_t utc_day_start(std::uint64_t now_ms);
// The UTC day of the cutoff; it changes exactly at UTC midnight.
std::uint64_t working_set_day_number(std::uint64_t now_ms);

// An appointment's "startTime" when it is a non-negative integer, else 0.
std::uint64_t appointment_start_time(const ReplicationDoc& doc);

// Whether pushes to the collection change the active patients ("visits", "appointments").
bool marks_working_set(std::string_view collection);
// The push route's two halves of one applied row of such a collection: the document's marks
// before it is replaced, and after it is stored. Called with the store's lock held.
void forget_working_set_marks(StoreContents& contents, std::string_view collection, const ReplicationDoc& before);
void note_working_set_marks(StoreContents& contents, std::string_view collection, const ReplicationDoc& stored);

// Refreshes the active-patient view when it is marked dirty, was never built, or was built for
// another day. Called with the store's lock held.
void refresh_working_set(StoreContents& contents, std::uint64_t cutoff, std::uint64_t day_start,
                         std::uint64_t day_number);

// Whether a document of the named collection belongs to the working set.
bool working_set_filter(const ReplicationDoc& doc, std::string_view collection, std::uint64_t cutoff,
                        std::uint64_t day_start, const StoreContents& contents);

// The first `limit` documents after `start` (in ascending seq) that pass the filter; stops
// early when the budget runs out.
DocPage collect_working_set_page(const CollectionStore& docs, std::string_view collection, std::uint64_t start,
                                 std::uint64_t limit, std::uint64_t cutoff, std::uint64_t day_start,
                                 const StoreContents& contents, ReplyBudget& budget);

}  // namespace morvid::sync_server
