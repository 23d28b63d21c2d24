// The hub's document form: reading with its fault texts, writing with the three known members
// first and the rest in byte order, numbers in their fixed forms, checked against an independent
// canonical writer (python3's json module).
#include "sync_server/json/replication_doc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "common/hex.h"
#include "common/json_reader.h"
#include "python_peer.h"

namespace morvid::sync_server {
namespace {

// Goes through the list writer with a list of one, so the first and last bytes are the brackets.
std::string write_one(const ReplicationDoc& doc) {
  std::string out;
  EXPECT_TRUE(serialize_replication_docs({doc}, out).ok());
  return out.substr(1, out.size() - 2);  // without the list's brackets
}

// Reads a document and writes it back, or gives the fault's detail prefixed with "fault: ".
std::string round_trip(const std::string& text) {
  json::Reader reader(text);
  ReplicationDoc doc;
  // A fault becomes part of the returned text, which lets one table hold both good documents and
  // refused ones.
  if (!deserialize_replication_doc(reader, doc)) return "fault: " + reader.fault().detail();
  // Reading leaves seq at 0 even when the text has a member of that name; such a member lands
  // among the others and is written back from there.
  EXPECT_EQ(doc.seq, 0u);
  return write_one(doc);
}

// Other members come out in byte order, so "ID", "_a", "k", "seq" is right: capitals sort before
// the underscore and that before small letters. Repeating a known member is a fault, unlike
// repeating another one, and is reported at the end of the second name: in the row with two ids
// that is byte 14. A missing member is noticed at the closing brace, so its column is the length
// of the document.
TEST(ReplicationDoc, ReaderTable) {
  struct Case {
    std::string input;
    std::string expected;  // the written document, or "fault: " + detail
  };
  const Case cases[] = {
      {R"({"updatedAt":7,"patientId":"p","_deleted":false,"hlc":"h","id":"v","clinicId":"c"})",
       R"({"id":"v","_deleted":false,"updatedAt":7,"clinicId":"c","hlc":"h","patientId":"p"})"},
      {R"({"z":1,"id":"a","a":{"y":[{"d":1,"c":2}],"x":null},"updatedAt":0,"_deleted":true})",
       R"({"id":"a","_deleted":true,"updatedAt":0,"a":{"x":null,"y":[{"c":2,"d":1}]},"z":1})"},
      {R"( {"id":"","_deleted":false,"updatedAt":18446744073709551615} )",
       R"({"id":"","_deleted":false,"updatedAt":18446744073709551615})"},
      // Repeated other member: the last wins. seq and ID are ordinary members.
      {R"({"id":"a","_deleted":false,"updatedAt":1,"k":1,"k":2,"seq":9,"ID":"x","_a":0})",
       R"({"id":"a","_deleted":false,"updatedAt":1,"ID":"x","_a":0,"k":2,"seq":9})"},
      // A name written with escapes counts by its resolved text.
      {R"({"\u0069d":"a","_deleted":false,"updatedAt":1})",
       R"({"id":"a","_deleted":false,"updatedAt":1})"},
      {R"({"id":"a","_deleted":false,"updatedAt":1,"n":[1.50,1e2,-0,5,-5,1e16,1.5e-7,0.0001]})",
       R"({"id":"a","_deleted":false,"updatedAt":1,"n":[1.5,100.0,-0.0,5,-5,1e16,1.5e-7,0.0001]})"},
      {R"({"id":"a","_deleted":false,"updatedAt":1,"s":"q\"b\\c\u0001\u001f\b\t\n\f\r\u007f\u00e9/"})",
       "{\"id\":\"a\",\"_deleted\":false,\"updatedAt\":1,"
       "\"s\":\"q\\\"b\\\\c\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc3\xa9/\"}"},

      {R"([])", "fault: invalid type: sequence, expected struct ReplicationDoc at line 1 column 0"},
      {R"("x")", "fault: invalid type: string \"x\", expected struct ReplicationDoc at line 1 column 3"},
      {R"(null)", "fault: invalid type: null, expected struct ReplicationDoc at line 1 column 4"},
      {R"({"id":"a","_deleted":false,"updatedAt":1.0})",
       "fault: updatedAt: invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
      {R"({"id":"a","_deleted":false,"updatedAt":"5"})",
       "fault: updatedAt: invalid type: string \"5\", expected u64 at line 1 column 42"},
      {R"({"id":"a","_deleted":false,"updatedAt":-1})",
       "fault: updatedAt: invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"({"id":"a","_deleted":false,"updatedAt":18446744073709551616})",
       "fault: updatedAt: invalid type: floating point `18446744073709552000.0`, expected u64 at "
       "line 1 column 59"},
      {R"({"id":"a","_deleted":null,"updatedAt":1})",
       "fault: _deleted: invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"id":"a","_deleted":0,"updatedAt":1})",
       "fault: _deleted: invalid type: integer `0`, expected a boolean at line 1 column 22"},
      {R"({"id":5,"_deleted":false,"updatedAt":1})",
       "fault: id: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","updatedAt":1})", "fault: missing field `_deleted` at line 1 column 24"},
      {R"({"_deleted":true,"updatedAt":1})", "fault: missing field `id` at line 1 column 31"},
      {R"({"id":"a","_deleted":true})", "fault: missing field `updatedAt` at line 1 column 26"},
      {R"({"id":"a","id":"a","_deleted":false,"updatedAt":1})",
       "fault: duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","_deleted":false,"updatedAt":1,"x":[1,})",
       "fault: x[1]: expected value at line 1 column 49"},
      {R"({"id":"a","_deleted":false,"updatedAt":1,"x":[1,]})",
       "fault: x: trailing comma at line 1 column 49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(round_trip(c.input), c.expected);
  }
}

TEST(ReplicationDoc, ListWriterWritesBracketsAndLeavesSeqOut) {
  std::string out;
  ASSERT_TRUE(serialize_replication_docs({}, out).ok());
  EXPECT_EQ(out, "[]");

  ReplicationDoc a{"a", false, 1, 42, nlohmann::json::object()};
  // The seq field holds 43 and the member named seq holds 7. The 7 must be written and the 43 must
  // not, which shows that the two are kept apart.
  ReplicationDoc b{"b", true, 2, 43, nlohmann::json{{"seq", 7}}};
  out.clear();
  ASSERT_TRUE(serialize_replication_docs({a, b}, out).ok());
  EXPECT_EQ(out,
            R"([{"id":"a","_deleted":false,"updatedAt":1},{"id":"b","_deleted":true,"updatedAt":2,"seq":7}])");

  // The other members must be an object; anything else has no names to write and makes the writer
  // fail.
  ReplicationDoc broken{"c", false, 0, 0, nlohmann::json::array()};
  out.clear();
  EXPECT_FALSE(serialize_replication_docs({broken}, out).ok());
}

// The text is the shortest that reads back to the same double, and a whole number keeps ".0" so
// that it is not read back as an integer. The rows pin where the exponent form takes over: 1e15 is
// written in full and 1e16 is not, 1e-5 is written in full and 1e-6 is not.
TEST(ReplicationDoc, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {100.0, "100.0"},   {1.5, "1.5"},      {-0.0, "-0.0"},       {0.0, "0.0"},
      {1e16, "1e16"},     {1e15, "1000000000000000.0"},            {1.2345e17, "1.2345e17"},
      {0.1 + 0.2, "0.30000000000000004"},  {1e-5, "0.00001"},       {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456.789, "123456.789"},           {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& c : cases) {
    ReplicationDoc doc{"a", false, 0, 0, nlohmann::json{{"n", c.value}}};
    EXPECT_EQ(write_one(doc), R"({"id":"a","_deleted":false,"updatedAt":0,"n":)" + c.text + "}")
        << c.text;
  }
}

// Random documents, written as input with shuffled members, stray whitespace and escapes.
class DocGenerator {
 public:
  explicit DocGenerator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::vector<std::string> members;
    members.push_back(q("id") + ":" + string_text());
    members.push_back(q("_deleted") + ":" + (pick(2) ? "true" : "false"));
    members.push_back(q("updatedAt") + ":" + std::to_string(rng_()));
    // Adds up to five further members. Their names may repeat, in which case the last value must
    // win in both writers.
    for (int n = pick(6); n > 0; --n) members.push_back(member_text(0));
    std::shuffle(members.begin(), members.end(), rng_);
    return "{" + join(members) + "}";
  }

 private:
  // Gives a number from 0 to n - 1; n must be above zero because it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string ws() {
    // Half of the entries are empty, so about half of the gaps get no whitespace. The last entry
    // holds a line break, which matters for how documents are passed to the peer.
    static const char* kWs[] = {"", "", "", " ", "\t", "\r\n "};
    return kWs[pick(6)];
  }
  // Adds quotes and escapes nothing, so the text passed in must already be in its JSON form.
  static std::string q(const std::string& s) { return "\"" + s + "\""; }
  std::string join(const std::vector<std::string>& parts) {
    // Whitespace is put down even with no parts, so an empty list can come out as "[ ]" as well as
    // "[]".
    std::string out = ws();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += "," + ws();
      out += parts[i] + ws();
    }
    return out;
  }

  // Member names: ASCII of both cases, "_", non-ASCII and non-BMP, known names' look-alikes.
  std::string name_text() {
    // Some names appear in two spellings, escaped and as raw bytes, and both resolve to the same
    // member, so a document can repeat a name without looking like it. None of them is id,
    // _deleted or updatedAt, since a second one of those would be a fault. The bound of the pick
    // below must match the number of entries.
    static const char* kNames[] = {"a", "B", "_x", "Z", "z", "seq", "hlc", "ID", "idx", "\\u00e9",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\ud83d\\ude00",
                                   "\xef\xbf\xbd", "\xd8\xa7\xd8\xb3\xd9\x85", "a b", "patientId"};
    return q(kNames[pick(18)]);
  }

  std::string string_text() {
    // Each piece is a whole character or a whole escape, so a string joined from them stays valid.
    // The bound of the pick below must follow the length of this table.
    static const char* kPieces[] = {"a", "Z", " ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b",
                                    "\\f", "\\r", "\\u0000", "\\u001f", "\\u007f", "\x7f",
                                    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                    "\\ud83d\\ude00", "\\u20AC", "\xd9\x85", "'"};
    std::string s;
    for (int n = pick(8); n > 0; --n) s += kPieces[pick(22)];
    return q(s);
  }

  std::string number_text() {
    switch (pick(7)) {
      case 0: return std::to_string(rng_() % 1000);
      case 1: return std::to_string(static_cast<std::uint64_t>(rng_()) << 32 | rng_());
      // The generator gives 32 bits a draw, so two draws are joined to reach integers across the
      // full 64-bit range.
      case 2: return "-" + std::to_string(1 + rng_() % 100000);
      // Starts at 1 so that "-0" cannot come out here; negative zero has its own case below.
      case 3: return std::to_string(pick(1000)) + "." + std::to_string(pick(1000)) + "0";
      // The added zero has to vanish when written: 12 and 500 give "12.5000", which is written as
      // 12.5.
      case 4: return std::to_string(1 + pick(9)) + "e" + std::to_string(pick(15));
      // The largest value here is 9e14 and the smallest of the next case is 1E-3, so both stay in
      // the range that is written without an exponent.
      case 5: return std::to_string(1 + pick(99)) + "E-" + std::to_string(1 + pick(3));
      default: return "-0.0";
    }
  }

  std::string value_text(int depth) {
    // From depth 3 on, the two container kinds drop out of the draw, which ends the recursion: at
    // most three containers nest inside a member. Numbers own two of the kinds and so come up
    // twice as often as strings.
    int kind = pick(depth >= 3 ? 5 : 7);
    switch (kind) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2:
      case 3: return number_text();
      case 4: return string_text();
      case 5: {
        std::vector<std::string> items;
        for (int n = pick(4); n > 0; --n) items.push_back(value_text(depth + 1));
        return "[" + join(items) + "]";
      }
      default: {
        std::vector<std::string> members;
        for (int n = pick(4); n > 0; --n) members.push_back(member_text(depth + 1));
        return "{" + join(members) + "}";
      }
    }
  }

  std::string member_text(int depth) { return name_text() + ws() + ":" + value_text(depth); }

  // Shared by all draws, the shuffle included, so adding or moving one draw changes the documents
  // that follow for the same seed.
  std::mt19937 rng_;
};

TEST(ReplicationDoc, WriterAgreesWithAnIndependentCanonicalWriter) {
  // The second document pins the order of names beyond ASCII. By UTF-8 bytes it is 7E, E2, EF, F0,
  // so the four-byte name comes last; sorted by UTF-16 units its leading D83D would come before
  // FFFD.
  std::vector<std::string> inputs = {
      R"({"updatedAt":7,"patientId":"p","_deleted":false,"hlc":"h","id":"v","clinicId":"c"})",
      "{\"id\":\"\xf0\x9f\x98\x80\",\"_deleted\":true,\"updatedAt\":3,\"\xef\xbf\xbd\":1,"
      "\"\xf0\x9f\x98\x80\":2,\"\xe2\x82\xac\":3,\"~\":4}",
  };
  // The seed is fixed so that a failing document comes up again on the next run.
  DocGenerator gen(20240611);
  for (int i = 0; i < 300; ++i) inputs.push_back(gen.document());

  std::vector<std::string> hex_inputs;
  // The peer is given one document a line and documents may contain line breaks, so hex keeps each
  // on its own line.
  for (const auto& input : inputs) hex_inputs.push_back(hex_encode(input));
  auto expected = sync_json_test::run_python_peer("canonical_writer.py", hex_inputs);
  // Must hold before the loop, which indexes both lists together; a peer that failed halfway would
  // leave expected too short.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    // A document that the reader refuses gives a "fault: " text here and so fails the comparison
    // too.
    EXPECT_EQ(round_trip(inputs[i]), sync_json_test::hex_to_bytes(expected[i]));
  }
}

}  // namespace
}  // namespace morvid::sync_server
