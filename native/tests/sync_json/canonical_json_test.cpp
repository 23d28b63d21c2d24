// The canonical reader against the generic one: for every text, reading it straight into
// canonical text must succeed exactly when reading it into a JSON value does, give the bytes the
// writer writes for that value, and otherwise fail with the same fault (kind, member path, text,
// line and column). Inputs: a table of edges, the fuzz corpus, and seeded random texts with
// their truncations and byte changes. Also the walk over canonical member lists.
#include "sync_server/json/canonical_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/json_reader.h"
#include "sync_server/json/json_writer.h"
#include "sync_server/json/replication_doc.h"

namespace morvid::sync_server {
namespace {

std::string fault_text(const json::Fault& f) {
  return std::string(f.kind == json::FaultKind::Syntax ? "syntax " : "data ") + f.detail();
}

// "ok <text>" or "fault <...>" for each reader.
std::string generic(std::string_view text) {
  json::Reader reader(text);
  nlohmann::json value;
  if (!reader.read_value(value)) return "fault " + fault_text(reader.fault());
  std::string out;
  if (!write_json_value(out, value)) return "unwritable";
  return "ok " + out + " @" + std::to_string(reader.offset());
}

std::string canonical(std::string_view text, bool keep = true) {
  json::Reader reader(text);
  std::string out;
  if (!read_canonical_value(reader, keep ? &out : nullptr)) return "fault " + fault_text(reader.fault());
  return "ok " + out + " @" + std::to_string(reader.offset());
}

void expect_same(std::string_view text) {
  const std::string want = generic(text);
  EXPECT_EQ(canonical(text), want) << text;
  // Checked only, the value takes the same path through the text.
  const std::string checked = canonical(text, false);
  if (want.rfind("ok ", 0) == 0) {
    EXPECT_EQ(checked.substr(checked.rfind(" @")), want.substr(want.rfind(" @"))) << text;
  } else {
    EXPECT_EQ(checked, want) << text;
  }
}

TEST(CanonicalJson, EdgesReadAsTheGenericReaderReadsThem) {
  const char* cases[] = {
      "null", "true", "false", "0", "-0", "5", "-5", "1.50", "1e2", "1E+2", "2.5e-3", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "123456789012345678901234", "0.1",
      "5e-324", "1.7976931348623157e308", "1e400", "-1e400", "1e-400", "1e16", "1e15", "0.000001", "0.0000001",
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u007f\u0080\u00e9\u20ac")", R"("\ud83d\ude00")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\u12")", R"("\x")", "\"a\nb\"", "\"\xff\"",
      "\"\xc3\xa9\xed\xa0\x80\"", "[]", "[1,2,[3,[4]]]", "[1,]", "[1 2]", "[", "[1", "{}", R"({"b":1,"a":2})",
      R"({"a":1,"a":2})", R"({"b":{"d":1,"c":[{"z":0,"y":1}]},"a":null})", R"({"a":1,})", R"({"a" 1})",
      R"({1:2})", "{a:1}", R"({"a":1 "b":2})", R"({"\u0062":1,"a":2,"b":3})", R"({"q\"":1,"q":2,"":3})",
      "tru", "nul", "falsy", "-", "01", "1.", "1e", ".5", "+1", "  [ 1 , { \"x\" : \"y\" } ]  ", "", "   ", "]",
      "}", ",", ":", "\"abc", "[\"a\",]", "{\"a\":}",
      // Strings longer than a word: kept as written when plain, rewritten when escaped.
      R"("abcdefghijklmnopqrstuvwxyz")", R"("abcdefghijklmnop\u0041qrstuvwxyz")", R"("abcdefghijklmnop\/qrst")",
      "\"abcdefgh\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80ijklmnop\"", "\"abcdefghijklmnop\x7fqrst\"",
      "\"abcdefghijklmnop\x1fqrst\"", "\"abcdefghijklmnop\xffqrst\"", R"({"abcdefghijklmnopq":"rstuvwxyz0123456"})",
  };
  for (const char* c : cases) expect_same(c);
  // Nesting at and over the budget, in arrays, objects and a mix.
  for (std::size_t depth : {126, 127, 128, 200}) {
    expect_same(std::string(depth, '[') + std::string(depth, ']'));
    std::string obj;
    for (std::size_t i = 0; i < depth; ++i) obj += "{\"k\":";
    obj += "1" + std::string(depth, '}');
    expect_same(obj);
  }
}

TEST(CanonicalJson, TheFuzzCorpusReadsAlike) {
  const std::filesystem::path corpus = std::filesystem::path(SYNC_JSON_TEST_DIR) / "fuzz" / "corpus";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    expect_same(text);
    ++files;
  }
  EXPECT_GT(files, 5u);
}

// Random JSON with unsorted and repeated names, escapes and numbers of every form.
std::string random_json(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* scalars[] = {"0", "-0", "7", "-7", "1.5", "1e2", "3.0", "1e300", "2e-310", "18446744073709551615",
                                  "-9223372036854775808", "99999999999999999999", "null", "true", "false",
                                  R"("x")", R"("\u00e9\n")", R"("\"\\")", R"("\ud83d\ude00")", "\"\xe2\x82\xac\"", R"("")"};
  static const char* names[] = {"a", "b", "A", "_", "aa", "\xc3\xa9", "\\u0061", "q\\\"", "", "z", "seq", "id"};
  if (depth > 4 || pick(3) == 0) return scalars[pick(std::size(scalars))];
  if (pick(2) == 0) {
    std::string out = "[";
    for (int i = pick(5); i > 0; --i) out += random_json(rng, depth + 1) + (i > 1 ? "," : "");
    return out + "]";
  }
  std::string out = "{";
  for (int i = pick(6); i > 0; --i) {
    out += std::string("\"") + names[pick(std::size(names))] + "\":" + random_json(rng, depth + 1) + (i > 1 ? "," : "");
  }
  return out + "}";
}

TEST(CanonicalJson, RandomTextsTheirTruncationsAndByteChangesReadAlike) {
  std::mt19937 rng(77);
  for (int n = 0; n < 3000; ++n) {
    const std::string text = random_json(rng, 0);
    expect_same(text);
    expect_same(text.substr(0, rng() % (text.size() + 1)));
    std::string changed = text;
    if (!changed.empty()) changed[rng() % changed.size()] = "\"{}[],:\\ 0e-.x\x01\xff"[rng() % 17];
    expect_same(changed);
  }
}

TEST(CanonicalJson, MembersAreWalkedWithTheirNamesAndValues) {
  ReplicationDoc doc;
  std::string text = R"({"id":"i","_deleted":false,"updatedAt":1,"b":[1,{"x":"a,b"}],"a\"q":"s\\t","c":{"d":[]},"e":-0})";
  json::Reader doc_reader(text);
  ASSERT_TRUE(deserialize_replication_doc(doc_reader, doc));
  const std::string_view members(doc.rest.text());
  std::size_t at = 0;
  std::vector<std::string> seen;
  while (auto m = next_canonical_member(members, at)) {
    seen.push_back(decode_canonical_string(m->name) + "=" + std::string(m->value));
    EXPECT_EQ(m->whole.front(), ',');
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a\"q=\"s\\\\t\"", "b=[1,{\"x\":\"a,b\"}]", "c={\"d\":[]}", "e=-0.0"}));
  EXPECT_EQ(decode_canonical_string(R"(q\"b\\c\u0001\u001f\b\t\n\f\r)"), "q\"b\\c\x01\x1f\b\t\n\f\r");
}

}  // namespace
}  // namespace morvid::sync_server
