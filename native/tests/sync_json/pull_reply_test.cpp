// The pull reply's fixed form, its member writers and its byte budget.
#include "sync_server/json/pull_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {
namespace {

// updatedAt is derived as ten times seq, so seq 5 gives 50 and a mix-up of the two numbers shows
// in the written text.
ReplicationDoc doc(std::string id, std::uint64_t seq, nlohmann::json rest = nlohmann::json::object(),
                   bool deleted = false) {
  return ReplicationDoc{std::pmr::string(id), deleted, seq * 10, seq, std::move(rest)};
}

TEST(PullReply, EmptyLivePageEchoesTheRequestCheckpoint) {
  PullResponse reply;
  reply.checkpoint = {"k", 7, 4};
  reply.schema_versions = {{"patients", 3}};
  reply.schema_versions_declared = true;
  auto body = write_pull_response(reply);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"documents":[],"checkpoint":{"id":"k","updatedAt":7,"seq":4},"schema_versions":{"patients":3},"schema_versions_declared":true,"cutoff":null})");
}

TEST(PullReply, DocumentsKeepTheirOwnSeqMemberAndCutoffIsANumberWhenGiven) {
  PullResponse reply;
  ReplicationDoc a = doc("a", 5, {{"seq", "mine"}, {"hlc", "1:0:d"}});
  reply.documents = {&a};
  reply.checkpoint = {"a", 50, 5};
  reply.cutoff = 0;
  auto body = write_pull_response(reply);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"documents":[{"id":"a","_deleted":false,"updatedAt":50,"hlc":"1:0:d","seq":"mine"}],"checkpoint":{"id":"a","updatedAt":50,"seq":5},"schema_versions":{},"schema_versions_declared":false,"cutoff":0})");

  // The reply holds a pointer to this document, so the change reaches the next write without
  // filling the page again. An array has no member names to write, so the write must fail.
  a.rest = nlohmann::json::array();  // not built by the reader
  EXPECT_FALSE(write_pull_response(reply).ok());
}

TEST(PullReply, TheBudgetRunsOutOnlyWhenTheReplyCertainlyWouldNotFit) {
  ReplicationDoc d = doc("abc", 7, {{"k", "v"}});
  std::string one;
  ASSERT_TRUE(serialize_replication_docs({d}, one).ok());
  // The list text has two brackets to take off. Here the document is 52 bytes, so each is 53 and a
  // budget of 159 holds exactly three.
  const std::size_t each = one.size() - 2 + 1;  // the document and its comma
  ReplyBudget exact(3 * each);
  EXPECT_TRUE(exact.take(d));
  EXPECT_TRUE(exact.take(d));
  EXPECT_TRUE(exact.take(d));
  EXPECT_FALSE(exact.exceeded());
  EXPECT_FALSE(exact.take(d));
  EXPECT_TRUE(exact.exceeded());
  ReplyBudget spent(each - 1);
  EXPECT_FALSE(spent.take(d));
  // This smaller document has 41 bytes and would fit a budget of 52 by itself, so its refusal
  // shows that the first failure sticks.
  EXPECT_FALSE(spent.take(doc("", 1)));  // once out, always out
  // An id that needs escapes takes more than the floor says, never less.
  ReplicationDoc escaped = doc("q\"\n", 1);
  std::string written;
  ASSERT_TRUE(serialize_replication_docs({escaped}, written).ok());
  // The three bytes of the id take five once the quote and the newline are escaped. The floor may
  // stay below the written size but must not pass it, or a reply that fits could be refused.
  EXPECT_LE(replication_doc_size_floor(escaped), written.size() - 2);
}

TEST(PullReply, MemberWritersSeparateWithCommas) {
  std::string out;
  JsonObjectWriter object(out);
  write_u64_member(object, "a", 18446744073709551615ULL);
  write_cutoff_member(object, std::nullopt);
  write_string_member(object, "s", "x\"");
  write_bool_member(object, "b", false);
  // The closing brace is written here, so the text is complete only after this call.
  object.close();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"cutoff":null,"s":"x\"","b":false})");
}

}  // namespace
}  // namespace morvid::sync_server
