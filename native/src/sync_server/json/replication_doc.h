// One replicated document in the hub's form: the three members the hub understands (id, _deleted,
// updatedAt), the hub's own change counter, and every other member kept as JSON, sorted by the
// byte order of the member names at every level. Read from push bodies, written in pull and push
// replies.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"

namespace morvid::json {
class Reader;
}

namespace morvid::sync_server {

struct ReplicationDoc {
  std::string id;
  bool _deleted = false;
  std::uint64_t updatedAt = 0;
  std::uint64_t seq = 0;  // the hub's change counter; never part of the JSON form
  nlohmann::json rest = nlohmann::json::object();

  bool operator==(const ReplicationDoc&) const = default;
};

inline constexpr std::string_view kReplicationDocExpected = "struct ReplicationDoc";

// Reads one document at the reader's position (whitespace allowed). On failure the reader holds
// the fault (syntax, or data for a wrong shape) and `out` is unspecified.
bool deserialize_replication_doc(json::Reader& reader, ReplicationDoc& out);

// Appends the list as one compact JSON array; `seq` is left out. Fails only for documents whose
// `rest` was not built by the reader (not an object, or holding binary data).
Status serialize_replication_docs(const std::vector<ReplicationDoc>& docs, std::string& out);

}  // namespace morvid::sync_server
