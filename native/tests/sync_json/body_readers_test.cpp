// The push, pair-start and pair-confirm body readers: content type, size, syntax and shape
// refusals with their exact texts, and what a read body gives.
#include "sync_server/json/body_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace morvid::sync_server {
namespace {

// Checks the readers that turn an HTTP content type and body into typed push rows, a pair-start
// request or a pair-confirm request, or into a rejection with a status and a text. Most checks are
// rows of Case tables that run_table feeds to one reader; the other tests look at values, nesting
// depth and size. Rejection texts are compared whole, member path and column included, so any
// change of wording or of the point where a reader stops shows up here.
constexpr std::string_view kJson = "application/json";
// In these tests a fault under this prefix comes with status 400, and one under kData with 422.
// Text that breaks JSON's grammar is the first kind; well-formed text of the wrong shape is the
// second.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";
const std::string kDoc = R"({"id":"a","_deleted":false,"updatedAt":1})";  // 41 bytes

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  // No value stands for a request without the header, which is refused with 415 just as a wrong
  // type is.
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;  // 0: read
  std::string text;
};

// Takes the reader as a parameter so that one loop serves all three body types; read must accept
// an optional content type and the body, and return a result with ok() and rejection().
template <class Read>
void run_table(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    // Names the failing body in the test output, cut to 200 characters.
    SCOPED_TRACE(c.body.substr(0, 200));
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    auto got = read(ct, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(got.ok()) << got.rejection().status << " " << got.rejection().body;
    } else {
      // A body that was read although a refusal was expected ends the whole table here, since
      // there is no rejection to look at. A wrong status or text is only recorded, and the
      // remaining cases still run.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.rejection().status, c.status);
      EXPECT_EQ(got.rejection().body, c.text);
    }
  }
}

TEST(PushBody, Table) {
  const std::string j(kJson);
  // Left open after the document so that a case can append further members or close it. Columns in
  // the table follow from the 62 bytes: with "},]" appended, the closing bracket is byte 65, where
  // the trailing comma is reported.
  const std::string elem = R"([{"newDocumentState":)" + kDoc;  // 62 bytes
  // Columns mark where reading stopped. A duplicate is reported at the end of the repeated name,
  // before its value: 62 bytes plus a comma and the 18 bytes of "newDocumentState" in quotes give
  // 81. A number is reported at its last digit: ,"schemaVersion": ends at 79, so 4294967296, one
  // above the largest u32, gives 89. In the positional form the third entry may be left out but
  // the second may not, and a fourth is a syntax fault, not a wrong length.
  std::vector<Case> cases = {
      // Content type.
      {std::nullopt, "[]", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "[]", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", "[]", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "[]", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json\x01", "[]", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json, text/plain", "[]", 415,
       "Expected request with `Content-Type: application/json`"},
      {"Application/JSON; charset=utf-8", "[]", 0, ""},
      {"application/vnd.example+json", "[]", 0, ""},
      {"application/json;charset=\"utf-8\"", "[]", 0, ""},
      // Syntax.
      {j, "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
      {j, "[", 400, kSyntax + "EOF while parsing a list at line 1 column 1"},
      {j, R"([{"a":1,}])", 400, kSyntax + "[0]: trailing comma at line 1 column 9"},
      {j, elem + "},]", 400, kSyntax + "trailing comma at line 1 column 65"},
      {j, elem + " x}]", 400, kSyntax + "[0]: expected `,` or `}` at line 1 column 64"},
      // Shape.
      {j, "[]", 0, ""},
      {j, "[] trailing bytes are not examined", 0, ""},
      {j, "{}", 422, kData + "invalid type: map, expected a sequence at line 1 column 0"},
      {j, "[{}]", 422, kData + "[0]: missing field `newDocumentState` at line 1 column 3"},
      {j, "[1]", 422, kData + "[0]: invalid type: integer `1`, expected struct PushRequest at line 1 column 2"},
      {j, "[null]", 422, kData + "[0]: invalid type: null, expected struct PushRequest at line 1 column 5"},
      {j, elem + R"(,"newDocumentState":)" + kDoc + "}]", 422,
       kData + "[0]: duplicate field `newDocumentState` at line 1 column 81"},
      {j, elem + R"(,"assumedMasterState":null,"assumedMasterState":null}])", 422,
       kData + "[0]: duplicate field `assumedMasterState` at line 1 column 109"},
      {j, elem + R"(,"schemaVersion":4294967295}])", 0, ""},
      {j, elem + R"(,"schemaVersion":0}])", 0, ""},
      {j, elem + R"(,"schemaVersion":4294967296}])", 422,
       kData + "[0].schemaVersion: invalid value: integer `4294967296`, expected u32 at line 1 column 89"},
      {j, elem + R"(,"schemaVersion":-1}])", 422,
       kData + "[0].schemaVersion: invalid value: integer `-1`, expected u32 at line 1 column 81"},
      {j, elem + R"(,"schemaVersion":2.0}])", 422,
       kData + "[0].schemaVersion: invalid type: floating point `2.0`, expected u32 at line 1 column 82"},
      {j, elem + R"(,"schemaVersion":1e3}])", 422,
       kData + "[0].schemaVersion: invalid type: floating point `1000.0`, expected u32 at line 1 column 82"},
      {j, elem + R"(,"schemaVersion":"3"}])", 422,
       kData + "[0].schemaVersion: invalid type: string \"3\", expected u32 at line 1 column 82"},
      {j, R"([{"newDocumentState":null}])", 422,
       kData + "[0].newDocumentState: invalid type: null, expected struct ReplicationDoc at line 1 column 25"},
      {j, R"([{"newDocumentState":[]}])", 422,
       kData + "[0].newDocumentState: invalid type: sequence, expected struct ReplicationDoc at line 1 column 21"},
      {j, R"([{"newDocumentState":{"id":"a","updatedAt":1}}])", 422,
       kData + "[0].newDocumentState: missing field `_deleted` at line 1 column 45"},
      {j, "[" + std::string(R"({"newDocumentState":)") + kDoc + "}," +
              R"({"newDocumentState":{"id":"b","_deleted":false,"updatedAt":1.5}}])",
       422, kData + "[1].newDocumentState.updatedAt: invalid type: floating point `1.5`, expected u64 at line 1 column 126"},
      {j, elem + R"(,"assumedMasterState":{"id":7}}])", 422,
       kData + "[0].assumedMasterState.id: invalid type: integer `7`, expected a string at line 1 column 91"},
      // Records given by position.
      {j, "[[" + kDoc + ",null]]", 0, ""},
      {j, "[[" + kDoc + "," + kDoc + ",3]]", 0, ""},
      {j, "[[]]", 422, kData + "[0]: invalid length 0, expected struct PushRequest with 3 elements at line 1 column 3"},
      {j, "[[" + kDoc + "]]", 422,
       kData + "[0]: invalid length 1, expected struct PushRequest with 3 elements at line 1 column 44"},
      {j, "[[" + kDoc + ",null,7,8]]", 400, kSyntax + "[0]: trailing characters at line 1 column 52"},
      {j, "[[" + kDoc + ",null,7,]]", 400, kSyntax + "[0]: trailing comma at line 1 column 52"},
      {j, "[[" + kDoc + ",null,]]", 400, kSyntax + "[0]: trailing comma at line 1 column 50"},
      {j, "[[" + kDoc + ",null,\"x\"]]", 422,
       kData + "[0][2]: invalid type: string \"x\", expected u32 at line 1 column 52"},
  };
  run_table(cases, read_push_body);
}

TEST(PushBody, ReadRowsCarryTheirValues) {
  // The object row puts newDocumentState after an unrecognised nested member and a null
  // schemaVersion, so member order must not matter. The second row gives the same record by
  // position, with the largest value a u32 can hold.
  std::string body = "[" + std::string(R"({"x":[[{"y":1}]],"schemaVersion":null,"newDocumentState":)") +
                     kDoc + R"(,"assumedMasterState":{"id":"m","_deleted":true,"updatedAt":9}},)" +
                     "[" + kDoc + ",null,4294967295]]";
  auto rows = read_push_body(kJson, body);
  ASSERT_TRUE(rows.ok()) << rows.rejection().body;
  ASSERT_EQ(rows.value().size(), 2u);
  const auto& first = rows.value()[0];
  EXPECT_EQ(first.newDocumentState.id, "a");
  ASSERT_TRUE(first.assumedMasterState.has_value());
  EXPECT_EQ(first.assumedMasterState->updatedAt, 9u);
  EXPECT_TRUE(first.assumedMasterState->_deleted);
  // An explicit null reads as absent, the same as leaving the member out.
  EXPECT_FALSE(first.schemaVersion.has_value());
  const auto& second = rows.value()[1];
  EXPECT_FALSE(second.assumedMasterState.has_value());
  EXPECT_EQ(second.schemaVersion, 4294967295u);
}

TEST(PushBody, NestingBudgetCountsTheDocumentButNotIgnoredMembers) {
  // Outer array, element and document take three levels; 124 more inside a kept member reach
  // the 127 that are read, one more is refused.
  auto kept = [&](std::size_t depth) {
    return R"([{"newDocumentState":{"id":"a","_deleted":false,"updatedAt":1,"x":)" +
           repeat("[", depth) + repeat("]", depth) + "}}]";
  };
  EXPECT_TRUE(read_push_body(kJson, kept(124)).ok());
  auto over = read_push_body(kJson, kept(125));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.rejection().status, 400u);
  // The path has 124 "[0]" steps because the 125th bracket is refused before it is entered. Its
  // column is that of this bracket: 66 bytes come before the nesting, and 66 plus 125 is 191.
  EXPECT_EQ(over.rejection().body, kSyntax + "[0].newDocumentState.x" + repeat("[0]", 124) +
                                       ": recursion limit exceeded at line 1 column 191");

  // An unrecognised member of the push element is checked and dropped at any depth.
  std::string ignored = R"([{"newDocumentState":)" + kDoc + R"(,"x":)" + repeat("[", 200) +
                        repeat("]", 200) + "}]";
  EXPECT_TRUE(read_push_body(kJson, ignored).ok());
  // One closing bracket short, so a dropped member is still checked for syntax. The 67 bytes
  // before the nesting, 200 opening and 199 closing brackets make 466, and the brace at 467 is
  // where a bracket or comma was due. The path stops at x and does not list the levels below it.
  std::string broken = R"([{"newDocumentState":)" + kDoc + R"(,"x":)" + repeat("[", 200) +
                       repeat("]", 199) + "}]";
  auto refused = read_push_body(kJson, broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.rejection().body,
            kSyntax + "[0].x: expected `,` or `]` at line 1 column 467");
}

// As an object, device_pubkey may be left out or null; by position all four entries are required,
// so three are refused even though only the optional one is missing. When several members are
// absent, the first in the record's order is named: a body with only device_name is told about
// msg_a, not device_id.
TEST(PairStartBody, Table) {
  const std::string j(kJson);
  const std::string data = kData;
  std::vector<Case> cases = {
      {std::nullopt, R"({"msg_a":"m","device_id":"d","device_name":"n"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {j, R"({"msg_a":"m","device_id":"d","device_name":"n"})", 0, ""},
      {j, R"({"msg_a":"m","device_id":"d","device_name":"n","device_pubkey":null,"x":{"y":[1]}})", 0, ""},
      {j, R"(["m","d","n",null])", 0, ""},
      {j, "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
      {j, "{}", 422, data + "missing field `msg_a` at line 1 column 2"},
      {j, R"({"device_name":"n"})", 422, data + "missing field `msg_a` at line 1 column 19"},
      {j, R"({"msg_a":"m","device_name":"n"})", 422, data + "missing field `device_id` at line 1 column 31"},
      {j, R"({"msg_a":"m","msg_a":"m"})", 422, data + "duplicate field `msg_a` at line 1 column 20"},
      {j, R"({"msg_a":"m","device_id":"d","device_name":5})", 422,
       data + "device_name: invalid type: integer `5`, expected a string at line 1 column 44"},
      {j, R"({"msg_a":"m","device_id":"d","device_name":"n","device_pubkey":true})", 422,
       data + "device_pubkey: invalid type: boolean `true`, expected a string at line 1 column 67"},
      {j, R"("x")", 422, data + "invalid type: string \"x\", expected struct PairStartRequest at line 1 column 3"},
      {j, "[]", 422, data + "invalid length 0, expected struct PairStartRequest with 4 elements at line 1 column 2"},
      {j, R"(["m","d","n"])", 422,
       data + "invalid length 3, expected struct PairStartRequest with 4 elements at line 1 column 13"},
  };
  run_table(cases, read_pair_start_body);

  // The escape must come out as UTF-8, here the two bytes d9 86. An empty msg_a is accepted,
  // because the reader judges the shape of the body and not what the strings contain.
  auto read = read_pair_start_body(kJson, R"({"device_name":"\u0646","device_id":"d","msg_a":""})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().msg_a, "");
  EXPECT_EQ(read.value().device_name, "\xd9\x86");
  EXPECT_FALSE(read.value().device_pubkey.has_value());
  read = read_pair_start_body(kJson, R"({"device_pubkey":"ab","device_name":"n","device_id":"d","msg_a":"m"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().device_pubkey, "ab");
}

TEST(PairConfirmBody, Table) {
  const std::string j(kJson);
  std::vector<Case> cases = {
      {"text/plain", R"({"session_id":"s"})", 415, "Expected request with `Content-Type: application/json`"},
      {j, R"({"session_id":"s"})", 0, ""},
      {j, R"(["s"])", 0, ""},
      {j, R"({"session_id":5})", 422,
       kData + "session_id: invalid type: integer `5`, expected a string at line 1 column 15"},
      {j, R"({"session_id":"s","session_id":"s"})", 422, kData + "duplicate field `session_id` at line 1 column 30"},
      {j, "[]", 422, kData + "invalid length 0, expected struct PairConfirmRequest with 1 element at line 1 column 2"},
      {j, R"(["s","t"])", 400, kSyntax + "trailing characters at line 1 column 6"},
      {j, "{\n  \"session_id\": \"s\"\n  \"x\": 1\n}", 400,
       kSyntax + "expected `,` or `}` at line 3 column 3"},
  };
  run_table(cases, read_pair_confirm_body);
}

TEST(BodyReaders, SizeLimitIsTwoMebibytes) {
  std::string exact = R"({"session_id":"s"})";
  // Padding with spaces reaches the limit exactly without changing the JSON, since whitespace
  // after the value is allowed. A body of exactly the limit is read, and the one space added next
  // tips it into a 413.
  exact.resize(kMaxJsonBodyBytes, ' ');
  EXPECT_TRUE(read_pair_confirm_body(kJson, exact).ok());
  exact += ' ';
  auto over = read_pair_confirm_body(kJson, exact);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.rejection().status, 413u);
  EXPECT_EQ(over.rejection().body, "Failed to buffer the request body: length limit exceeded");
  // The content type is judged first.
  EXPECT_EQ(read_pair_confirm_body(std::nullopt, exact).rejection().status, 415u);

  // A body that could not be received shares the prefix of the size refusal but has status 400
  // instead of 413, with the caller's reason appended unchanged.
  auto failed = body_read_failed_rejection("connection reset");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, "Failed to buffer the request body: connection reset");
}

}  // namespace
}  // namespace morvid::sync_server
