// Shared pieces of the store tests: documents from JSON text, a store on an adjustable clock,
// and the cells of a running hub's application state as the routes take them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/message.h"
#include "common/json_reader.h"
#include "sync_server/document_store.h"
#include "sync_server/json/body_readers.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_store_test {

using namespace morvid::sync_server;

// One document read from its JSON text, as the push body reader reads it.
inline ReplicationDoc doc_from(const std::string& text) {
  auto rows = read_push_body("application/json", "[[" + text + ",null]]");
  if (!rows) throw std::runtime_error("bad test document: " + rows.rejection().body);
  return std::move(rows.value()[0].newDocumentState);
}

inline PushRequest new_row(const std::string& text) { return PushRequest{doc_from(text), std::nullopt, std::nullopt}; }
inline PushRequest row_over(const std::string& text, const std::string& assumed) {
  return PushRequest{doc_from(text), doc_from(assumed), std::nullopt};
}

// A wall clock the test moves.
struct TestClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  WallClock fn() const {
    auto cell = now;
    return [cell] { return cell->load(); };
  }
  void set(std::uint64_t ms) { now->store(ms); }
};

inline std::shared_ptr<HubDocumentStore> make_store(const TestClock& clock) {
  return std::make_shared<HubDocumentStore>(StoreStartValues{"127.0.0.1", std::string(32, 'a'), {}, 4242},
                                            clock.fn());
}

inline http::Headers clinic_headers(const std::string& clinic) {
  http::Headers headers;
  headers.add("X-Morvid-ClinicId", clinic);
  return headers;
}

}  // namespace morvid::sync_store_test
