// The pull reply's fixed form and the two page collectors.
#include "sync_server/json/pull_reply.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sync_server/json/json_writer.h"

namespace morvid::sync_server {
namespace {

ReplicationDoc doc(std::string id, std::uint64_t seq, nlohmann::json rest = nlohmann::json::object(),
                   bool deleted = false) {
  return ReplicationDoc{std::move(id), deleted, seq * 10, seq, std::move(rest)};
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
  reply.documents = {doc("a", 5, {{"seq", "mine"}, {"hlc", "1:0:d"}})};
  reply.checkpoint = {"a", 50, 5};
  reply.cutoff = 0;
  auto body = write_pull_response(reply);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"documents":[{"id":"a","_deleted":false,"updatedAt":50,"hlc":"1:0:d","seq":"mine"}],"checkpoint":{"id":"a","updatedAt":50,"seq":5},"schema_versions":{},"schema_versions_declared":false,"cutoff":0})");

  reply.documents[0].rest = nlohmann::json::array();  // not built by the reader
  EXPECT_FALSE(write_pull_response(reply).ok());
}

TEST(PullReply, MemberWritersSeparateWithCommas) {
  std::string out;
  JsonObjectWriter object(out);
  write_u64_member(object, "a", 18446744073709551615ULL);
  write_cutoff_member(object, std::nullopt);
  write_string_member(object, "s", "x\"");
  write_bool_member(object, "b", false);
  object.close();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"cutoff":null,"s":"x\"","b":false})");
}

TEST(PullReply, LiveCollectorCountsIndexEntriesNotDocuments) {
  DocumentMap docs;
  SeqIndex index;
  for (std::uint64_t s : {1, 3, 4, 6}) {
    std::string id = "d" + std::to_string(s);
    index[s] = id;
    if (s != 3) docs[id] = doc(id, s);  // entry 3 names a document that is gone
  }
  struct Case {
    std::uint64_t start, limit;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {1, 3, {"d1", "d4"}},             // the gone entry still counts toward the limit
      {1, 100, {"d1", "d4", "d6"}},
      {2, 2, {"d4"}},
      {5, 100, {"d6"}},
      {7, 100, {}},                     // past the newest entry
      {1, 0, {}},
      {UINT64_MAX, 100, {}},
  };
  for (const auto& c : cases) {
    auto page = collect_docs_after_seq(docs, index, c.start, c.limit);
    std::vector<std::string> ids;
    for (const auto& d : page) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids) << c.start << "/" << c.limit;
  }
  EXPECT_EQ(collect_docs_after_seq(docs, index, 6, 1).at(0).seq, 6u);
}

TEST(PullReply, PatientCollectorMatchesPatientIdExactly) {
  DocumentMap docs;
  docs["p1"] = doc("p1", 1);
  docs["v1"] = doc("v1", 2, {{"patientId", "p1"}});
  docs["v2"] = doc("v2", 3, {{"patientId", "p1"}}, /*deleted=*/true);
  docs["v3"] = doc("v3", 4, {{"patientId", "P1"}});
  docs["v4"] = doc("v4", 5, {{"patientId", 1}});
  docs["v5"] = doc("v5", 6);

  auto ids = [](std::vector<ReplicationDoc> found) {
    std::vector<std::string> out;
    for (const auto& d : found) out.push_back(d.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(collect_patient_docs(docs, "patients", "p1")),
            (std::vector<std::string>{"p1", "v1", "v2"}));
  EXPECT_EQ(ids(collect_patient_docs(docs, "visits", "p1")),
            (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(ids(collect_patient_docs(docs, "visits", "P1")), (std::vector<std::string>{"v3"}));
  EXPECT_TRUE(collect_patient_docs(docs, "visits", "nobody").empty());
}

}  // namespace
}  // namespace morvid::sync_server
