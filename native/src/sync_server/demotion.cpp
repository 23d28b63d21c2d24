/*
 * Builds the 409 replies that report a demoted hub and reads the HLC stamps stored in documents. A
 * stamp is text of the form ms:counter or ms:counter:node, and doc_hlc passes a document's own
 * stamp to parse_hlc.
 */
#include "sync_server/demotion.h"

#include "sync_server/json/json_writer.h"
#include "sync_server/json/route_inputs.h"

namespace morvid::sync_server {

http::Response demoted_reply() { return http::Response::json(409, R"({"error":"demoted"})"); }

http::Response demoted_reply(std::string_view device_id, std::string_view ip, std::uint16_t port) {
  std::string body;
  JsonObjectWriter object(body);
  write_string_member(object, "deviceId", device_id);
  write_string_member(object, "error", "demoted");
  write_string_member(object, "ip", ip);
  write_u64_member(object, "port", port);
  object.close();
  return http::Response::json(409, std::move(body));
}

namespace {

// The stamp's numbers follow the hub's rule for unsigned decimal inputs: one optional leading
// "+", then only digits, below 2^64.
std::optional<std::uint64_t> parse_stamp_number(std::string_view text) {
  std::string fault;
  return parse_query_u64(text, fault);
}

}  // namespace

// Only the first two colons separate, so "1700:3:a:b" gives ms 1700, counter 3 and node "a:b".
// Without a second colon, as in "1700:3", the rest is the counter and node keeps its default.
std::optional<HlcStamp> parse_hlc(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto ms = parse_stamp_number(text.substr(0, first));
  if (!ms) return std::nullopt;
  std::string_view after = text.substr(first + 1);
  const auto second = after.find(':');
  const auto counter = parse_stamp_number(after.substr(0, second));
  if (!counter) return std::nullopt;
  HlcStamp stamp;
  stamp.ms = *ms;
  stamp.counter = *counter;
  if (second != std::string_view::npos) stamp.node = std::string(after.substr(second + 1));
  return stamp;
}

// A missing stamp and a malformed one both give no value, so callers cannot tell them apart.
std::optional<HlcStamp> doc_hlc(const ReplicationDoc& doc) {
  const std::optional<std::string> text = doc.rest.hlc();
  if (!text) return std::nullopt;
  return parse_hlc(*text);
}

}  // namespace morvid::sync_server
