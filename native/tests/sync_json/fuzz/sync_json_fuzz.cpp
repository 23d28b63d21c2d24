// Fuzz harness: every reader of hub input gets the same bytes. Beyond not crashing, leaking or
// allocating out of proportion to the input, it checks that
//  - the generic reader accepts exactly the texts that nlohmann's parser accepts (within the
//    nesting budget) and reads the same value;
//  - what the writer writes reads back to the same value and is written again byte for byte;
//  - documents of a read push body survive a write and a second read unchanged;
//  - decoded query text is always UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_utf8.h"
#include "sync_server/json/body_readers.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/json/pull_reply.h"
#include "sync_server/json/replication_doc.h"
#include "sync_server/json/route_inputs.h"

using namespace morvid;
using namespace morvid::sync_server;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool only_whitespace(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void generic_value(std::string_view text) {
  json::Reader reader(text);
  nlohmann::json ours;
  bool read = reader.read_value(ours);
  bool whole = read && only_whitespace(text.substr(reader.offset()));

  json::Reader skipper(text);
  bool skipped = skipper.skip_value();
  if (read) check(skipped && skipper.offset() == reader.offset());

  // nlohmann skips a leading byte-order mark, stops at a NUL byte as at the end of the text, and
  // has no nesting limit.
  bool comparable = !(text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") &&
                    text.find('\0') == std::string_view::npos &&
                    (read || (reader.fault().message != json::syntax::kRecursionLimitExceeded));
  if (comparable) {
    bool theirs_ok = nlohmann::json::accept(text);
    check(theirs_ok == whole);
    if (whole) check(nlohmann::json::parse(text) == ours);
  }
  if (!read) return;

  std::string written;
  check(write_json_value(written, ours).ok());
  json::Reader again(written);
  nlohmann::json reread;
  check(again.read_value(reread) && again.offset() == written.size());
  check(reread == ours);
  std::string rewritten;
  check(write_json_value(rewritten, reread).ok());
  check(rewritten == written);
}

void push_body(std::string_view text) {
  auto rows = read_push_body("application/json", text);
  if (!rows.ok()) {
    auto status = rows.rejection().status;
    check(status == 400 || status == 422 || status == 413);
    return;
  }
  std::vector<ReplicationDoc> docs;
  for (auto& row : rows.value()) {
    docs.push_back(row.newDocumentState);
    if (row.assumedMasterState) docs.push_back(*row.assumedMasterState);
  }
  DocPage page;
  for (const auto& doc : docs) page.push_back(&doc);
  std::string written;
  check(serialize_replication_docs(page, written).ok());
  json::Reader reader(written);
  check(reader.open_array("a sequence"));
  for (std::size_t i = 0;; ++i) {
    auto step = reader.next_element(i);
    check(step != json::Reader::Step::Fault);
    if (step == json::Reader::Step::End) {
      check(i == docs.size());
      break;
    }
    ReplicationDoc doc;
    check(deserialize_replication_doc(reader, doc));
    doc.seq = docs[i].seq;
    check(doc == docs[i]);
  }
  PullResponse reply;
  reply.documents = page;
  check(write_pull_response(reply).ok());
}

void query_inputs(std::string_view text) {
  std::string target = "/c/pull?" + std::string(text);
  (void)extract_pull_query(target);
  (void)extract_stream_query(target);
  (void)extract_digest_query(target);
  for (const auto& [name, value] : parse_form_urlencoded(text)) {
    check(json::is_valid_utf8(name) && json::is_valid_utf8(value));
  }
  auto collection = extract_collection(text);
  if (collection.ok()) check(json::is_valid_utf8(collection.value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  generic_value(text);
  push_body(text);
  (void)read_pair_start_body("application/json", text);
  (void)read_pair_confirm_body("application/json", text);
  query_inputs(text);
  (void)is_json_content_type(text);
  return 0;
}
