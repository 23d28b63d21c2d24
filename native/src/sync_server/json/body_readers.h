// Readers of the hub's JSON request bodies (the push list, the pairing start and confirm bodies).
// Each checks the content type, the size, then reads the whole body into its record in one pass;
// a body that cannot be read becomes the route's plain-text refusal:
//   415 content type not JSON, 413 too large, 400 not well-formed JSON, 422 wrong shape,
// the last two with the member path, line and column of the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync_server/json/input_rejection.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::json {
struct Fault;
}

namespace morvid::sync_server {

inline constexpr std::size_t kMaxJsonBodyBytes = 2'097'152;

// One change offered by a device. Given as an object (members in any order) or as an array of
// two or three items in this order.
struct PushRequest {
  ReplicationDoc newDocumentState;
  std::optional<ReplicationDoc> assumedMasterState;  // absent or null: none; its other members are not kept
  std::optional<std::uint32_t> schemaVersion;        // absent or null: none
};

struct PairStartRequest {
  std::string msg_a;
  std::string device_id;
  std::string device_name;
  std::optional<std::string> device_pubkey;  // absent or null: none
};

struct PairConfirmRequest {
  std::string session_id;
};

// POST /pair/prove: the joining device's key proof for its session.
struct PairProveRequest {
  std::string session_id;
  std::string proof;
};

// `content_type` is the request's first Content-Type header value, if any; `body` the whole
// buffered body.
Extracted<std::vector<PushRequest>> read_push_body(std::optional<std::string_view> content_type,
                                                   std::string_view body);
// The same, the offered documents' members placed in memory of `document_memory` (the document
// store's), where they are to be stored.
Extracted<std::vector<PushRequest>> read_push_body_placed(std::optional<std::string_view> content_type,
                                                          std::string_view body,
                                                          std::pmr::memory_resource* document_memory);
Extracted<PairStartRequest> read_pair_start_body(std::optional<std::string_view> content_type,
                                                 std::string_view body);
Extracted<PairConfirmRequest> read_pair_confirm_body(std::optional<std::string_view> content_type,
                                                     std::string_view body);
Extracted<PairProveRequest> read_pair_prove_body(std::optional<std::string_view> content_type,
                                                 std::string_view body);

// application/json, or any application subtype with the +json suffix; parameters allowed;
// case-insensitive; only printable ASCII and tabs.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The refusals, for the HTTP layer where it buffers the body itself.
InputRejection unsupported_content_type_rejection();
InputRejection body_too_large_rejection();
InputRejection body_read_failed_rejection(std::string_view transport_error);
InputRejection json_fault_rejection(const json::Fault& fault);

}  // namespace morvid::sync_server
