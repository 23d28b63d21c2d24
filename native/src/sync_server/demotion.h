// Push-path helpers: the 409 answer of a hub that is no longer the clinic's primary (naming the
// hub that replaced it when discovery knows it), and the clock stamp ("hlc") of a document that
// breaks ties in the push conflict check.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {

// 409 {"error":"demoted"}
http::Response demoted_reply();
// 409 {"deviceId":..,"error":"demoted","ip":..,"port":..}: the hub that replaced this one.
http::Response demoted_reply(std::string_view device_id, std::string_view ip, std::uint16_t port);

// Nothing while the shared primary flag is set; otherwise the 409 reply. read_hint is called
// only then and returns the discovery's primary hint (an optional record with device_id, ip and
// port), copied under the hint's own lock.
template <class ReadHint>
std::optional<http::Response> refuse_if_demoted(const std::atomic<bool>& primary, ReadHint&& read_hint) {
  if (primary.load()) return std::nullopt;
  const auto hint = read_hint();
  if (!hint) return demoted_reply();
  return demoted_reply(hint->device_id, hint->ip, hint->port);
}

// A hybrid-logical-clock stamp: wall milliseconds, counter, node (the writer's device id).
// Ordered by ms, then counter, then the node's bytes.
struct HlcStamp {
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  std::string node;
  friend std::strong_ordering operator<=>(const HlcStamp&, const HlcStamp&) = default;
  friend bool operator==(const HlcStamp&, const HlcStamp&) = default;
};

// "ms:counter:node": both numbers unsigned decimal below 2^64 with one optional leading "+"; the
// node is everything after the second colon (possibly empty, possibly with more colons).
std::optional<HlcStamp> parse_hlc(std::string_view text);
// The stamp in the document's "hlc" member; none when it is missing, not a string or unreadable.
std::optional<HlcStamp> doc_hlc(const ReplicationDoc& doc);

}  // namespace morvid::sync_server
