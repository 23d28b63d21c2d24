// The digest and count routes as plain functions.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/hex.h"
#include "sync_server/digest_count_routes.h"
#include "sync_store/store_support.h"

namespace morvid::sync_store_test {
namespace {

// These tests call the digest and count handlers directly and check status, headers and exact body
// text. DigestHub writes documents straight into a store, skipping the push route, and its digest
// method builds the query and the clinic header for the handler. Expected digests are either
// literals or SHA-256 over bytes laid out by hand, so the tests pin the hashed byte layout and the
// document order as well as the JSON around them.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct DigestHub {
  TestClock clock;
  // Members initialise in declaration order, so clock must stay above store: make_store needs a
  // constructed clock.
  std::shared_ptr<HubDocumentStore> store = make_store(clock);

  void put(const std::string& collection, const std::string& id, std::uint64_t updated_at, bool deleted = false) {
    ReplicationDoc d;
    d.id = id;
    d.updatedAt = updated_at;
    d._deleted = deleted;
    // The temporary returned by lock() lives until the end of this statement, so each put holds
    // the store just for its own write.
    store->lock()->collection(collection).store_accepted(d);
  }
  http::Response digest(const std::string& collection, std::optional<std::uint64_t> min,
                        std::optional<std::uint64_t> max, const std::string& clinic = "c") {
    DigestQuery q;
    q.minUpdatedAt = min;
    q.maxUpdatedAt = max;
    // The hub's own clinic stays "c"; the clinic argument changes just the header the caller
    // sends.
    return handle_digest("c", *store, collection, q, clinic_headers(clinic));
  }
};

TEST(Digest, TheWorkedExample) {
  DigestHub hub;
  hub.put("patients", "b", 5);
  hub.put("patients", "a", 7);
  hub.put("patients", "c", 5);
  auto reply = hub.digest("patients", 5, 7);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
  EXPECT_EQ(reply.headers.find("x-morvid-encrypted"), nullptr);
  EXPECT_EQ(reply.body,
            R"({"digest":"16092f31c0e5fc7526e99465a21eec304c7c3bd58bfa9ac322efcee87c5ab5f5","count":3,)"
            R"("range":{"minUpdatedAt":5,"maxUpdatedAt":7}})");
  // The bounds are inclusive at both ends; one value selects its ties in id order.
  auto only_five = hub.digest("patients", 5, 5);
  // Each document adds its id, a zero byte, updatedAt as eight bytes with the low byte first, and
  // a closing zero byte: 1 + 1 + 8 + 1 = 11 bytes, 22 for two. The explicit length is needed
  // because a plain literal would end at the first zero.
  const std::string bc = std::string("b\0\x05\0\0\0\0\0\0\0\0c\0\x05\0\0\0\0\0\0\0\0", 22);
  const auto expected = crypto::sha256(bc);
  EXPECT_EQ(nlohmann::json::parse(only_five.body)["digest"], hex_encode(crypto::ByteView(expected.data(), 32)));
}

TEST(Digest, EmptySelectionsHashTheEmptyInput) {
  DigestHub hub;
  hub.put("visits", "v", 10);
  struct Case {
    std::string collection;
    std::optional<std::uint64_t> min, max;
    std::string range;
  };
  // Absent bounds are echoed as 0 and the largest 64-bit value. Collection names are
  // case-sensitive, and a minimum above the maximum (10 to 9) selects nothing instead of being an
  // error.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, R"({"minUpdatedAt":0,"maxUpdatedAt":18446744073709551615})"},
      {"Visits", std::nullopt, std::nullopt, R"({"minUpdatedAt":0,"maxUpdatedAt":18446744073709551615})"},
      {"visits", 11, std::nullopt, R"({"minUpdatedAt":11,"maxUpdatedAt":18446744073709551615})"},
      {"visits", 0, 9, R"({"minUpdatedAt":0,"maxUpdatedAt":9})"},
      {"visits", 10, 9, R"({"minUpdatedAt":10,"maxUpdatedAt":9})"},
  };
  for (const auto& c : cases) {
    auto reply = hub.digest(c.collection, c.min, c.max);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, std::string(R"({"digest":")") + kEmptyDigest + R"(","count":0,"range":)" + c.range + "}")
        << c.collection;
  }
  // Nothing was created by reading.
  EXPECT_EQ(hub.store->lock()->find_collection("nothing"), nullptr);
}

TEST(Digest, TombstonesAndNonAsciiIdsAreHashed) {
  DigestHub hub;
  hub.put("visits", "z", 3);
  hub.put("visits", "\xC3\xA9", 3, true);
  hub.put("visits", "B", 3);
  auto reply = nlohmann::json::parse(hub.digest("visits", std::nullopt, std::nullopt).body);
  EXPECT_EQ(reply["count"], 3);
  // Ids are hashed in byte order, not insertion order: B (0x42), z (0x7A), then the two-byte id
  // starting 0xC3, whose record is 12 bytes long.
  const std::string input = std::string("B\0\x03\0\0\0\0\0\0\0\0", 11) + std::string("z\0\x03\0\0\0\0\0\0\0\0", 11) +
                            std::string("\xC3\xA9\0\x03\0\0\0\0\0\0\0\0", 12);
  const auto expected = crypto::sha256(input);
  EXPECT_EQ(reply["digest"], hex_encode(crypto::ByteView(expected.data(), 32)));
}

TEST(Digest, AWrongClinicHeaderIsRefused) {
  DigestHub hub;
  for (const std::string clinic : {"C", "c ", ""}) {
    auto reply = hub.digest("visits", std::nullopt, std::nullopt, clinic);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, "null");
  }
  // A request with no clinic header at all gets the same refusal as a wrong one.
  EXPECT_EQ(handle_digest("c", *hub.store, "visits", DigestQuery{}, http::Headers{}).status, 403u);
}

TEST(Count, CountsEveryDocumentTombstonesIncluded) {
  DigestHub hub;
  hub.put("visits", "a", 1);
  hub.put("visits", "b", 2, true);
  // The second write to a replaces the first, so three puts leave two documents, one of them a
  // tombstone.
  hub.put("visits", "a", 3);
  auto reply = handle_count(*hub.store, "visits");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(*reply.headers.find("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"count":2})");
  EXPECT_EQ(handle_count(*hub.store, "nothing").body, R"({"count":0})");
  EXPECT_EQ(handle_count(*hub.store, "Visits").body, R"({"count":0})");
}

}  // namespace
}  // namespace morvid::sync_store_test
