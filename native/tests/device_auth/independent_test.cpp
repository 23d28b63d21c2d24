// Certificates, transcripts and signatures against an independent implementation
// (independent_vectors.py on python3-cryptography), byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/hex.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_auth/request_signing.h"
#include "device_auth/transcripts.h"

namespace morvid::device_auth {
namespace {

using nlohmann::json;

// Compares the C++ certificates, transcripts and signatures with those of a separate Python
// script. Each test collects its inputs as a JSON array, sends them in a single script run and
// matches the answers by position, so the order in which cases are added is part of the test. The
// helper passes the cases in a temporary file and reads the answers from the script's standard
// output.
json run_independent(const json& cases) {
  // The process id keeps test processes running at the same time from sharing a file. Calls within
  // one process reuse the name, so they must not overlap.
  const auto input = std::filesystem::temp_directory_path() / ("morvid-vectors-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(input) << cases.dump();
  const std::string cmd = std::string("/usr/bin/python3 ") + MORVID_INDEPENDENT_VECTORS + " " + input.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // A failing script is recorded without stopping, so the input file is still removed below.
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  std::filesystem::remove(input);
  // If the script could not start or printed no JSON, parsing throws and the test fails.
  return json::parse(out);
}

crypto::Bytes seed_of(std::uint8_t fill) { return crypto::Bytes(32, fill); }

TEST(Independent, ClinicKeyDerivation) {
  // Covers an empty password, the same word with and without outer spaces, and UTF-8 text beyond
  // ASCII. Texts must be valid UTF-8, because `dump` throws on anything else.
  const std::vector<std::string> passwords = {"correct horse battery staple", "", " padded ", "padded",
                                              "\xd9\x83\xd9\x84\xd9\x85\xd8\xa9 \xd8\xb3\xd8\xb1"};
  json cases = json::array();
  for (const auto& p : passwords) cases.push_back({{"kind", "clinic_key"}, {"password", p}});
  json expected = run_independent(cases);
  // Stops the test on a wrong count, since the loop pairs answers with passwords by index.
  ASSERT_EQ(expected.size(), passwords.size());
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    SigningKey key = derive_clinic_signing_key(passwords[i]);
    EXPECT_EQ(hex_encode(key.seed().view()), expected[i]["seed"].get<std::string>()) << i;
    EXPECT_EQ(hex_encode(key.public_key()), expected[i]["public_key"].get<std::string>()) << i;
  }
}

TEST(Independent, CertificatesAndTranscripts) {
  struct Case {
    std::string password, clinic_id, device_id;
    std::uint8_t seed;
  };
  // The 300-byte device id needs two bytes of its length prefix (300 is 0x012c), so it would
  // expose a wrong byte order or a cut-off length.
  const std::vector<Case> list = {
      {"clinic password", "mv-ABCD-EFGH-JKMN", "device-1", 1},
      {"clinic password", "clinic-001", "\xd8\xac\xd9\x87\xd8\xa7\xd8\xb2", 2},  // Arabic device id
      {"x", "", "", 3},
      {"  spaced  ", "mv-0000-0000-0000", std::string(300, 'd'), 4},
  };
  json cases = json::array();
  for (const auto& c : list) {
    cases.push_back({{"kind", "certificate"}, {"password", c.password}, {"clinic_id", c.clinic_id},
                     {"device_id", c.device_id}, {"device_seed", hex_encode(seed_of(c.seed))}});
  }
  json expected = run_independent(cases);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    SigningKey clinic = derive_clinic_signing_key(c.password);
    SigningKey device = SigningKey::from_seed(seed_of(c.seed));
    EXPECT_EQ(hex_encode(device_cert_transcript(c.clinic_id, c.device_id, device.public_key())),
              expected[i]["transcript"].get<std::string>());
    DeviceCert cert = issue_device_cert(clinic, c.clinic_id, c.device_id, device.public_key());
    const std::string text = encode_device_cert(cert);
    EXPECT_EQ(text, expected[i]["cert"].get<std::string>()) << i;
    // Ids count in bytes, not characters: the second case has 10 + 8 bytes, giving 208 + 36 = 244
    // hex characters.
    EXPECT_EQ(text.size(), 208 + 2 * (c.clinic_id.size() + c.device_id.size()));
  }
}

TEST(Independent, RequestAndResponseTranscripts) {
  const std::string hub = "00112233445566778899aabbccddeeff";
  const std::string session = "ffeeddccbbaa99887766554433221100";
  const std::string epoch = "0123456789abcdef0123456789abcdef";
  struct Req {
    std::string method, path, body;
    std::uint64_t counter;
  };
  // The path keeps its query string and percent escapes exactly as written. The last counter is
  // the largest 64-bit value, which must pass through JSON as an integer without rounding.
  const std::vector<Req> reqs = {
      {"GET", "/patients/pull?checkpoint=%7B%7D&limit=200", "", 0},
      {"POST", "/visits/push", "[{\"id\":\"v1\"}]", 1234567},
      {"GET", "/", "", 0xffffffffffffffffULL},
  };
  json cases = json::array();
  for (const auto& r : reqs) {
    cases.push_back({{"kind", "request"}, {"method", r.method}, {"path", r.path}, {"body", hex_encode(r.body)},
                     {"hub", hub}, {"session", session}, {"epoch", epoch}, {"counter", r.counter},
                     {"device_seed", hex_encode(seed_of(9))}});
  }
  const SigningKey device = SigningKey::from_seed(seed_of(9));
  // Replies are bound to a request signature, but its content does not matter here; one fixed
  // signature serves the three replies.
  const crypto::Ed25519Signature request_sig = device.sign(crypto::as_bytes("any request"));
  const std::vector<std::pair<int, std::string>> resps = {{200, "{\"ok\":true}"}, {409, ""}, {500, "x"}};
  for (const auto& [status, body] : resps) {
    cases.push_back({{"kind", "response"}, {"password", "clinic password"}, {"request_sig", hex_encode(request_sig)},
                     {"status", status}, {"body", hex_encode(body)}});
  }
  json expected = run_independent(cases);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    const crypto::Bytes t = request_transcript(r.method, r.path, sha256_bytes(r.body), hub, session, epoch, r.counter);
    EXPECT_EQ(hex_encode(t), expected[i]["transcript"].get<std::string>()) << i;
    // 89 is the fixed part; the five texts add their byte lengths. The last request gives 89 + 3 +
    // 1 + 32 + 32 + 32 = 189.
    EXPECT_EQ(t.size(), 89 + r.method.size() + r.path.size() + hub.size() + session.size() + epoch.size());
    // Signatures can be compared byte for byte because Ed25519 is deterministic.
    EXPECT_EQ(hex_encode(device.sign(t)), expected[i]["sig"].get<std::string>()) << i;
  }
  const SigningKey clinic = derive_clinic_signing_key("clinic password");
  for (std::size_t i = 0; i < resps.size(); ++i) {
    const auto& [status, body] = resps[i];
    // Reply cases were appended after the requests, so their answers start at index `reqs.size()`.
    const json& e = expected[reqs.size() + i];
    const crypto::Bytes t =
        response_transcript(request_sig, static_cast<std::uint16_t>(status), sha256_bytes(body));
    // The size does not depend on the body, which enters only as a hash: an empty body and "x"
    // give equal lengths.
    EXPECT_EQ(t.size(), kResponseTranscriptSize);
    EXPECT_EQ(hex_encode(t), e["transcript"].get<std::string>());
    EXPECT_EQ(sign_response(clinic, request_sig, static_cast<std::uint16_t>(status), crypto::as_bytes(body)),
              e["sig"].get<std::string>());
  }
}

}  // namespace
}  // namespace morvid::device_auth
