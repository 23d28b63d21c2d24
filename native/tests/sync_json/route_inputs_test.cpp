// Collection path segment and query records: decoding, duplicate keys, the number rule, and the
// form decoder checked against python3's urllib.parse.
#include "sync_server/json/route_inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "python_peer.h"

namespace morvid::sync_server {
namespace {

// Feeds raw path segments and whole request targets to the extractors and compares either the
// decoded record or the exact status and body of the refusal. Collection segments and pull queries
// run from tables, while digest and stream queries are spelled out call by call. The form decoder
// is compared with a python peer, and a last test covers raw bytes that this peer cannot be given.
// The tests share two constants: the prefix in front of a query refusal's reason, and the
// replacement character that lossy decoding puts in place of invalid UTF-8.
const std::string kQuery = "Failed to deserialize query string: ";
const std::string kFffd = "\xef\xbf\xbd";

TEST(CollectionSegment, Table) {
  struct Case {
    std::string raw;
    std::optional<std::string> name;  // none: refused
  };
  // A malformed escape such as "%4" or "%zz" stays as literal text, and "+" is not a space in a
  // path. "%2F" becomes a slash inside the name, so decoding must not split the segment again.
  // Decoded bytes that are not UTF-8 are refused, among them "%ED%A0%80", which would encode a
  // surrogate. Queries differ here: they replace such bytes instead.
  const Case cases[] = {
      {"patients", "patients"},
      {"%E2%82%AC", "\xe2\x82\xac"},
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"", ""},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%41%4a%4A", "AJJ"},
      {"%FF", std::nullopt},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = extract_collection(c.raw);
    if (c.name) {
      // ASSERT leaves the whole test, so value() is not read from a refusal; the cases after a
      // failed one do not run.
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), *c.name);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.rejection().status, 400u);
      EXPECT_EQ(got.rejection().body, "Invalid URL: Invalid UTF-8 in `collection`");
    }
  }
}

// Writes the set fields of a query record as "name=value" lines for comparison.
std::string show(const PullQuery& q) {
  // An unset field adds nothing, while a field set to the empty string adds "docId=;", so the
  // comparison tells the two apart.
  std::string out;
  auto t = [&](const char* n, const std::optional<std::string>& v) {
    if (v) out += std::string(n) + "=" + *v + ";";
  };
  auto u = [&](const char* n, const std::optional<std::uint64_t>& v) {
    if (v) out += std::string(n) + "=" + std::to_string(*v) + ";";
  };
  // Output follows this fixed order and not the order in the query: "docId=a%2Fb&beforeId=%" is
  // shown as "beforeId=%;docId=a/b;".
  t("id", q.id);
  u("updatedAt", q.updatedAt);
  u("limit", q.limit);
  u("seq", q.seq);
  t("mode", q.mode);
  u("beforeUpdatedAt", q.beforeUpdatedAt);
  t("beforeId", q.beforeId);
  t("docId", q.docId);
  t("patientId", q.patientId);
  return out;
}

TEST(PullQuery, Table) {
  struct Case {
    std::string target;
    std::string fields;  // show() of the record, or the refusal body
    bool refused = false;
  };
  // Values are form-decoded before the number rule applies: "+5" becomes " 5" and is refused,
  // while "%2B5" becomes "+5" and gives 5. Digits are judged from the left, so twenty nines
  // followed by "x" report overflow, not the bad digit. Pairs are also taken in order:
  // "seq=1&seq=x" reports the duplicate, but "seq=x&seq=1" stops at the bad digit. Names are
  // compared after decoding, so "%69d" and "i%64" are both "id". Unknown names, even repeated
  // ones, are ignored.
  const Case cases[] = {
      {"/c/pull", ""},
      {"/c/pull?", ""},
      {"/c/pull?&&&", ""},
      {"/c/pull?limit=", kQuery + "cannot parse integer from empty string", true},
      {"/c/pull?updatedAt", kQuery + "cannot parse integer from empty string", true},
      {"/c/pull?docId", "docId=;"},
      {"/c/pull?seq=+5", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=%2B5", "seq=5;"},
      {"/c/pull?seq=%2B", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=-", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=%2B%2B5", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=007", "seq=7;"},
      {"/c/pull?seq=-1", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=1.0", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=0x10", kQuery + "invalid digit found in string", true},
      {"/c/pull?seq=18446744073709551615", "seq=18446744073709551615;"},
      {"/c/pull?seq=18446744073709551616", kQuery + "number too large to fit in target type", true},
      {"/c/pull?seq=99999999999999999999x", kQuery + "number too large to fit in target type", true},
      {"/c/pull?mode=live&mode=live", kQuery + "duplicate field `mode`", true},
      {"/c/pull?seq=1&seq=x", kQuery + "duplicate field `seq`", true},
      {"/c/pull?seq=x&seq=1", kQuery + "invalid digit found in string", true},
      {"/c/pull?foo=%ZZ&limit=5", "limit=5;"},
      {"/c/pull?Limit=5", ""},
      {"/c/pull?foo=1&foo=2&limit=x%", kQuery + "invalid digit found in string", true},
      {"/c/pull?patientId=a+b", "patientId=a b;"},
      {"/c/pull?docId=a%2Fb&beforeId=%", "beforeId=%;docId=a/b;"},
      {"/c/pull?id=k&updatedAt=7&seq=4&mode=backfill&beforeUpdatedAt=9&limit=1",
       "id=k;updatedAt=7;limit=1;seq=4;mode=backfill;beforeUpdatedAt=9;"},
      {"/c/pull?%69d=x&i%64=y", kQuery + "duplicate field `id`", true},
      {"/c/pull?mode=a=b", "mode=a=b;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = extract_pull_query(c.target);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.rejection().status, 400u);
      EXPECT_EQ(got.rejection().body, c.fields);
    } else {
      ASSERT_TRUE(got.ok()) << got.rejection().body;
      EXPECT_EQ(show(got.value()), c.fields);
    }
  }
}

TEST(DigestAndStreamQuery, Table) {
  // "%55" is "U", so the second name decodes to minUpdatedAt. The other value is 2^64 - 1, the
  // largest one accepted.
  auto digest = extract_digest_query("/c/digest?maxUpdatedAt=18446744073709551615&min%55pdatedAt=3");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest.value().maxUpdatedAt, 18446744073709551615ULL);
  EXPECT_EQ(digest.value().minUpdatedAt, 3u);

  // "+" turns into a space in names too, so this is the unknown field "min UpdatedAt" and the
  // bound stays unset.
  digest = extract_digest_query("/c/digest?min+UpdatedAt=3");
  ASSERT_TRUE(digest.ok());
  EXPECT_FALSE(digest.value().minUpdatedAt.has_value());

  digest = extract_digest_query("/c/digest?maxUpdatedAt=18446744073709551616");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.rejection().body, kQuery + "number too large to fit in target type");

  // Repeating a field is refused even when both values are equal.
  digest = extract_digest_query("/c/digest?minUpdatedAt=1&minUpdatedAt=1");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.rejection().body, kQuery + "duplicate field `minUpdatedAt`");

  // An invalid byte in a query value becomes the replacement character and does not cause a
  // refusal. "deviceId=" is present and empty, not absent.
  auto stream = extract_stream_query("/c/pull/stream?clinicId=%FF&deviceId=");
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.value().clinicId, kFffd);
  EXPECT_EQ(stream.value().deviceId, "");

  stream = extract_stream_query("/c/pull/stream?deviceId=a&clinicId=b&deviceId=a");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.rejection().body, kQuery + "duplicate field `deviceId`");

  stream = extract_stream_query("/c/pull/stream?clinicId=mv-ABCD-EFGH-JKMN");
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.value().clinicId, "mv-ABCD-EFGH-JKMN");
  EXPECT_FALSE(stream.value().deviceId.has_value());
}

TEST(FormDecoding, AgreesWithPythonUrllib) {
  // ASCII query strings only: python's parser takes text, so raw non-ASCII bytes in a query
  // cannot be given to it the way they arrive on the wire.
  const std::vector<std::string> queries = {
      "",
      "a=1",
      "a=1&b=2",
      "&&a=&&=b&",
      "a",
      "=",
      "a=b=c",
      "a+b=c+d",
      "a%2Bb=c%2Bd",
      "%2B=+",
      "a=%FF",
      "a=%ff%fe%fd",
      "a=%C3%A9",
      "a=%C3",
      "a=%C3x",
      "a=%E2%82",
      "a=%E2%82%AC%E2%82",
      "a=%F0%9F%98%80",
      "a=%F0%80%80",
      "a=%ED%A0%80",
      "a=%C0%AF",
      "a=%F4%90%80%80",
      "a=%",
      "a=%2",
      "a=%2g",
      "a=%%41",
      "a=100%",
      "min%55pdatedAt=3",
      "%6d%6F%64%65=live",
      "%=%",
      "k%20ey=v%20al",
      "a=%00b",
      "a=;b=c",
      "x=%ZZ&limit=5",
      "a=1&a=2&a=3",
      "%FF=%FE",
      "a=%2F%3F%26%3D%23",
  };
  auto expected = sync_json_test::run_python_peer("form_decoder.py", queries);
  // The peer answers one line per query in the same order; the loop below indexes both lists with
  // i and relies on equal lengths.
  ASSERT_EQ(expected.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    std::vector<std::pair<std::string, std::string>> want;
    // Names and values cross over as hex, so bytes such as the NUL from "%00" reach the comparison
    // unchanged.
    for (const auto& pair : nlohmann::json::parse(expected[i])) {
      want.emplace_back(sync_json_test::hex_to_bytes(pair[0]), sync_json_test::hex_to_bytes(pair[1]));
    }
    // Comparing vectors checks the order of the pairs and keeps repeated names, which a map would
    // merge.
    EXPECT_EQ(parse_form_urlencoded(queries[i]), want);
  }
}

TEST(FormDecoding, RawBytesAreDecodedLossily) {
  // What python cannot be asked: bytes that arrive unencoded.
  auto pairs = parse_form_urlencoded("a=\xff\xc3\xa9&\xe2\x82=1");
  ASSERT_EQ(pairs.size(), 2u);
  // Only the stray 0xff is replaced; the valid two-byte character after it is kept.
  EXPECT_EQ(pairs[0].second, kFffd + "\xc3\xa9");
  EXPECT_EQ(pairs[1].first, kFffd);
  // The query starts after the first "?"; later "?" and "#" characters belong to it.
  EXPECT_EQ(query_component("/c/pull?a?b#c"), "a?b#c");
  EXPECT_EQ(utf8_decode_lossy("\xf0\x80\x80"), kFffd + kFffd + kFffd);
  EXPECT_EQ(utf8_decode_lossy("\xf0\x9f\x98"), kFffd);
}

}  // namespace
}  // namespace morvid::sync_server
