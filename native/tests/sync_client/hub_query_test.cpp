// Query building and percent encoding of the sync client's requests: the exact texts the hub
// signs, and agreement with the standard library's percent encoder on random bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "child_process.h"
#include "common/hex.h"
#include "sync_client/hub_query.h"

namespace morvid::sync_client {
namespace {

// The unreserved characters tested here pass through unchanged; other bytes become %XX with
// upper-case digits. A space gives %20 and a literal plus gives %2B, so the two stay distinct
// after decoding.
TEST(PercentEncodeQuery, KnownTexts) {
  EXPECT_EQ(percent_encode_query("a b/\xC3\xA9~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode_query(""), "");
  const std::string plain = "AZaz09-._~";
  EXPECT_EQ(percent_encode_query(plain), plain);
  EXPECT_EQ(percent_encode_query("a+b"), "a%2Bb");
  // The explicit length keeps the leading zero byte, which would otherwise end the string and
  // leave it empty.
  EXPECT_EQ(percent_encode_query(std::string("\0\xff", 2)), "%00%FF");
}

TEST(PercentEncodeQuery, AgreesWithStandardLibraryOnRandomBytes) {
  // A fixed seed and plain modulo on the generator's output give the same inputs on each run, so a
  // mismatch can be reproduced.
  std::mt19937 rng(20240611);
  // Mostly printable ASCII with UTF-8 and arbitrary bytes mixed in.
  const std::vector<std::string> pieces = {"a", "Z", "0", "-", ".", "_", "~", " ", "/", "?", "&", "=", "+", "%",
                                           "#", "\xC3\xA9", "\xD8\xB9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\n"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) {
      // About one step in five adds a raw byte, so inputs need not be valid UTF-8 and the encoder
      // has to work byte by byte.
      if (rng() % 5 == 0) {
        s.push_back(static_cast<char>(rng() % 256));
      } else {
        s += pieces[rng() % pieces.size()];
      }
    }
    inputs.push_back(s);
  }
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "pct_in_" + std::to_string(::getpid());
  const std::string out = dir + "pct_out_" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, which flushes the file before the child process reads it.
    std::ofstream f(in);
    // Hex keeps newline and zero bytes from breaking the one-input-per-line layout. An empty input
    // becomes an empty line and still counts.
    for (const auto& s : inputs) f << hex_encode(s) << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 '" + sync_client_test::test_file("percent_encoder.py") + "' '" + in + "' '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  std::size_t i = 0;
  for (std::string line; std::getline(f, line); ++i) {
    ASSERT_LT(i, inputs.size());
    EXPECT_EQ(percent_encode_query(inputs[i]), line) << hex_encode(inputs[i]);
  }
  // The loop also ends quietly on short output, so this count is what shows that no input was
  // skipped.
  EXPECT_EQ(i, inputs.size());
  std::remove(in.c_str());
  std::remove(out.c_str());
}

TEST(ReplicatedCollections, OnlyTheTwelve) {
  for (const char* c : {"patients", "visits", "appointments", "doctors", "doctorSchedules", "appointmentTypes",
                        "clinicSettings", "staff", "auditLogs", "auditLogsArchive", "sessionEvents", "devices"}) {
    EXPECT_TRUE(is_replicated_collection(c)) << c;
  }
  // Matching is exact: a different capital, an empty name or a listed name with a path after it is
  // refused.
  for (const char* c : {"errorLogs", "importProfiles", "pendingConflicts", "Patients", "", "patients/x", "../status"}) {
    EXPECT_FALSE(is_replicated_collection(c)) << c;
  }
}

// id, updatedAt and limit are written even when empty or zero; seq, mode, docId and patientId
// follow in that order only when set. Set is not the same as non-empty: seq 0 gives &seq=0 and an
// empty mode gives &mode=.
TEST(PullQuery, ExactTexts) {
  struct Case {
    PullQuery q;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"patients", "", 0, 10, {}, {}, {}, {}}, "/patients/pull?id=&updatedAt=0&limit=10"},
      {{"visits", "a+b", 250, 10, 42, {}, {}, {}}, "/visits/pull?id=a%2Bb&updatedAt=250&limit=10&seq=42"},
      {{"patients", "", 0, 1, {}, "single-doc", "p/1", {}},
       "/patients/pull?id=&updatedAt=0&limit=1&mode=single-doc&docId=p%2F1"},
      {{"patients", "", 0, 10, 0, {}, {}, {}}, "/patients/pull?id=&updatedAt=0&limit=10&seq=0"},
      {{"patients", "", -5, 10, {}, "", {}, {}}, "/patients/pull?id=&updatedAt=-5&limit=10&mode="},
      {{"visits", "", 0, 100000, {}, "by-patient", {}, "\xC3\xA9 x"},
       "/visits/pull?id=&updatedAt=0&limit=100000&mode=by-patient&patientId=%C3%A9%20x"},
      {{"patients", "c", 7, 10, 3, "working-set", "", ""},
       "/patients/pull?id=c&updatedAt=7&limit=10&seq=3&mode=working-set&docId=&patientId="},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_path_and_query(c.q), c.expected);
}

// Mode and limit lead here, unlike in a live pull, and each half of the cursor is written on its
// own if set, even as 0 or an empty id.
TEST(BackfillQuery, ExactTexts) {
  EXPECT_EQ(backfill_path_and_query({"patients", {}, {}, 50}), "/patients/pull?mode=backfill&limit=50");
  EXPECT_EQ(backfill_path_and_query({"visits", 250, "v+1", 50}),
            "/visits/pull?mode=backfill&limit=50&beforeUpdatedAt=250&beforeId=v%2B1");
  EXPECT_EQ(backfill_path_and_query({"visits", 0, {}, 50}), "/visits/pull?mode=backfill&limit=50&beforeUpdatedAt=0");
  EXPECT_EQ(backfill_path_and_query({"visits", {}, "x", 50}), "/visits/pull?mode=backfill&limit=50&beforeId=x");
  EXPECT_EQ(backfill_path_and_query({"visits", {}, "", 10}), "/visits/pull?mode=backfill&limit=10&beforeId=");
}

TEST(DigestQuery, ExactTexts) {
  // The question mark stays when neither bound is set, and it is part of the expected text.
  EXPECT_EQ(digest_path_and_query({"patients", {}, {}}), "/patients/digest?");
  EXPECT_EQ(digest_path_and_query({"patients", 100, 250}), "/patients/digest?minUpdatedAt=100&maxUpdatedAt=250");
  EXPECT_EQ(digest_path_and_query({"patients", {}, 250}), "/patients/digest?maxUpdatedAt=250");
  EXPECT_EQ(digest_path_and_query({"patients", 0, {}}), "/patients/digest?minUpdatedAt=0");
  EXPECT_EQ(push_path("visits"), "/visits/push");
}

}  // namespace
}  // namespace morvid::sync_client
