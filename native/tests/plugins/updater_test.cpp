// The updater against a loopback endpoint (Python's http.server) with payloads signed by
// Debian's minisign: only a newer version is offered, the download reports its progress, the
// prehashed and the legacy signature forms verify, the version folder and the "current" switch
// appear; a flipped byte in the payload, the signature or the trusted comment, another key or no
// key is refused and nothing is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "plugins/plugin_fixture.h"
#include "shell/plugins/install_layout.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/updater_plugin.h"

namespace morvid::shell::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, not as an error. FolderServer's polling
// relies on this while its port file does not exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// next command or request reads it. An existing file is replaced.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

int run(const std::string& command) { return std::system(command.c_str()); }

std::string b64(std::string_view text) { return crypto::base64_encode(crypto::as_bytes(text)); }

// The folder server: started once per test, stopped by closing its stdin.
class FolderServer {
 public:
  explicit FolderServer(const fs::path& folder) {
    const std::string script = std::string(std::getenv("MORVID_SOURCE_DIR")) + "/native/tests/plugins/serve_folder.py";
    // Mode "w" ties the script's stdin to pipe_, while the shell sends its stdout to .port inside
    // the served folder. The script reports the port it listens on through that file.
    pipe_ = ::popen(("/usr/bin/python3 " + script + " " + folder.string() + " > " + (folder / ".port").string()).c_str(), "w");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_file(folder / ".port");
      // The shell creates .port before the script writes to it, so an empty file is normal at
      // first. Waiting for the newline keeps a half-written number, such as 43 out of 43121, from
      // being taken as the port. After 20 seconds without one, port_ stays 0 and SetUp fails on
      // it.
      if (!text.empty() && text.back() == '\n') {
        port_ = std::stoi(text);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FolderServer() {
    // pclose closes the script's stdin and then waits for the process to end, so the server is
    // gone when the destructor returns.
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: signing needs the key and the payload on disk, and publishing needs the
  // signature for the manifest and the server's port for its URLs.
  void SetUp() override {
    root_ = testing::fresh_temp_folder("updater");
    site_ = root_ / "site";
    fs::create_directories(site_ / "latest");
    // -W makes a secret key without a password, so the later signing runs do not stop at a prompt.
    ASSERT_EQ(run("minisign -G -W -p " + (root_ / "key.pub").string() + " -s " + (root_ / "key.sec").string() + " > /dev/null"), 0);
    ASSERT_EQ(run("minisign -G -W -p " + (root_ / "other.pub").string() + " -s " + (root_ / "other.sec").string() + " > /dev/null"), 0);
    // The size is 3145851 bytes, 3 MiB and 123 more, so a download read in power-of-two blocks
    // larger than one byte ends with a partial one. The fill is the same on each run and holds
    // zero bytes as well as values above 127 (221 at index 1), which text handling would damage.
    payload_.resize(3 * 1024 * 1024 + 123);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 7919) >> 3);
    write_file(site_ / "morvid-0.3.32", payload_);
    sign("key", /*legacy=*/false);
    server_ = std::make_unique<FolderServer>(site_);
    ASSERT_NE(server_->port(), 0) << "the folder server did not start";
    publish("0.3.32");
  }
  void TearDown() override {
    // The server goes first, since it serves from the folder that is removed next.
    server_.reset();
    fs::remove_all(root_);
  }

  // comment: the trusted comment, none for minisign's own.
  void sign(const std::string& key, bool legacy, std::optional<std::string> comment = "morvid 0.3.32") {
    // minisign writes the signature beside the payload and replaces the earlier one, but the
    // manifest keeps its own copy, so a test that signs again must also publish again. The comment
    // stands in single quotes for the shell and must not contain one. A failed assertion here
    // leaves this helper, not the calling test.
    ASSERT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (root_ / (key + ".sec")).string() +
                  (comment ? " -t '" + *comment + "'" : std::string()) + " -m " + (site_ / "morvid-0.3.32").string() +
                  " > /dev/null"),
              0);
  }
  std::string signature() const { return read_file(site_ / "morvid-0.3.32.minisig"); }

  void publish(const std::string& version, std::optional<std::string> sig = std::nullopt) {
    // Only the claimed version varies: the URL names the same payload file whatever version is
    // passed. The Windows entry has another URL and an unusable signature, so picking the wrong
    // platform would show up as a failure.
    json manifest = {{"version", version},
                     {"notes", "Faster search"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server_->url() + "/morvid-0.3.32"}, {"signature", b64(sig ? *sig : signature())}}},
                       {"windows-x86_64", {{"url", server_->url() + "/other"}, {"signature", "x"}}}}}};
    write_file(site_ / "latest" / "updater.json", manifest.dump());
  }

  UpdaterSettings settings(const std::string& key = "key") {
    UpdaterSettings s;
    s.endpoints = {server_->url() + "/latest/updater.json"};
    // An empty key name stands for an installation without a configured key. Otherwise the whole
    // .pub file, comment line included, is passed in base64.
    s.pubkey = key.empty() ? "" : b64(read_file(root_ / (key + ".pub")));
    config::parse_version("0.3.31", s.running);
    s.install_root = root_ / "app";
    s.program_name = "morvid";
    return s;
  }

  // Events of successive downloads in one test pile up here, so counts and sums over them hold for
  // a test's first download only.
  std::vector<std::pair<std::string, json>> events_;
  std::function<void(std::string_view, json)> recorder() {
    return [this](std::string_view e, json d) { events_.emplace_back(std::string(e), std::move(d)); };
  }

  fs::path root_, site_;
  std::string payload_;
  std::unique_ptr<FolderServer> server_;
};

TEST_F(UpdaterTest, OffersANewerVersionDownloadsVerifiesAndSwitches) {
  Updater updater(settings());
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->is_object());
  EXPECT_EQ((*offer)["version"], "0.3.32");
  EXPECT_EQ((*offer)["currentVersion"], "0.3.31");
  EXPECT_EQ((*offer)["available"], true);
  EXPECT_EQ((*offer)["body"], "Faster search");
  EXPECT_EQ((*offer)["date"], "2026-12-01T10:00:00Z");
  // The rid ties the steps together: download and install take the number that check handed out,
  // on the same Updater.
  const auto rid = (*offer)["rid"].get<std::uint32_t>();
  EXPECT_FALSE(updater.install(rid).ok()) << "installed before a download";

  auto s = updater.download(rid, recorder());
  ASSERT_TRUE(s.ok()) << s.error();
  // With Started in front and Finished at the back, three events mean at least one Progress
  // between them.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().first, "Started");
  EXPECT_EQ(events_.front().second["contentLength"], payload_.size());
  EXPECT_EQ(events_.back().first, "Finished");
  std::uint64_t total = 0;
  for (const auto& [name, data] : events_) {
    // chunkLength is the size of one piece, not a running total, so the pieces must add up to
    // 3145851.
    if (name == "Progress") total += data["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, payload_.size());
  EXPECT_FALSE(fs::exists(root_ / "app" / kCurrentLink)) << "a download alone installs nothing";

  s = updater.install(rid);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(installed_version(root_ / "app"), "0.3.32");
  // The path goes through the "current" link, so the content and the mode checked below are those
  // a launcher would reach.
  const fs::path program = root_ / "app" / kCurrentLink / "morvid";
  EXPECT_EQ(read_file(program), payload_);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // is_empty throws when the folder is missing, so this expects staging to remain, with the
  // installed payload moved out of it.
  EXPECT_TRUE(fs::is_empty(root_ / "app" / "staging"));
}

TEST_F(UpdaterTest, TheLegacySignatureFormVerifiesToo) {
  sign("key", /*legacy=*/true);
  publish("0.3.32");
  ASSERT_NE(signature().find("\n"), std::string::npos);
  Updater updater(settings());
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok() && offer->is_object());
  const auto rid = (*offer)["rid"].get<std::uint32_t>();
  ASSERT_TRUE(updater.download(rid, recorder()).ok());
  ASSERT_TRUE(updater.install(rid).ok());
  EXPECT_EQ(installed_version(root_ / "app"), "0.3.32");
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  // Fields compare as numbers from the left: 0.2.99 is older than 0.3.31 because 2 is below 3,
  // whatever follows. The leading v is ignored, which makes v0.3.31 equal to the running version.
  // Nothing newer is a successful null answer, not an error.
  for (const char* version : {"0.3.31", "0.3.30", "0.2.99", "v0.3.31"}) {
    publish(version);
    auto offer = Updater(settings()).check();
    ASSERT_TRUE(offer.ok()) << version << ": " << offer.error();
    EXPECT_TRUE(offer->is_null()) << version;
  }
  for (const char* version : {"0.3.32", "v0.4.0", "1.0.0"}) {
    publish(version);
    auto offer = Updater(settings()).check();
    ASSERT_TRUE(offer.ok()) << version << ": " << offer.error();
    EXPECT_TRUE(offer->is_object()) << version;
  }
  // A version that cannot be parsed fails the check, so a broken manifest is not mistaken for
  // being up to date.
  publish("latest");
  EXPECT_FALSE(Updater(settings()).check().ok());
}

TEST_F(UpdaterTest, TamperedOrForeignUpdatesAreRefusedAndNothingChanges) {
  // A first update is installed, so that "current" exists and must stay where it is.
  {
    Updater updater(settings());
    auto offer = updater.check();
    const auto rid = (*offer)["rid"].get<std::uint32_t>();
    ASSERT_TRUE(updater.download(rid, recorder()).ok());
    ASSERT_TRUE(updater.install(rid).ok());
  }
  // Each case gets a fresh Updater, and its offer must still succeed: the refusal belongs to the
  // download. Afterwards the rid cannot be installed, staging is empty, "current" still gives
  // 0.3.32 and no 0.4.0 folder exists. The assertions that stop do so for this lambda only, so the
  // later cases still run.
  auto expect_refused = [&](const std::string& why, const std::string& key, const std::string& text) {
    Updater updater(settings(key));
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->is_object()) << why;
    // The offer must be newer than the installed one.
    const auto rid = (*offer)["rid"].get<std::uint32_t>();
    auto s = updater.download(rid, recorder());
    ASSERT_FALSE(s.ok()) << why;
    EXPECT_EQ(s.error(), text) << why;
    EXPECT_FALSE(updater.install(rid).ok()) << why;
    EXPECT_EQ(installed_version(root_ / "app"), "0.3.32") << why;
    EXPECT_TRUE(fs::is_empty(root_ / "app" / "staging")) << why;
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(root_ / "app" / kVersionsFolder)) versions.push_back(e.path().filename().string());
    EXPECT_EQ(versions, std::vector<std::string>{"0.3.32"}) << why;
  };
  const std::string good_payload = payload_;
  const std::string good_sig = signature();
  // One flipped byte in the payload.
  std::string flipped = good_payload;
  // One bit changes and the length stays the same, so a size check would not catch it.
  flipped[flipped.size() / 2] ^= 0x01;
  write_file(site_ / "morvid-0.3.32", flipped);
  publish("0.4.0", good_sig);
  expect_refused("payload", "key", "the update's signature does not verify");

  // One flipped byte in the signature line.
  write_file(site_ / "morvid-0.3.32", good_payload);
  std::string bad_sig = good_sig;
  const auto line2 = bad_sig.find('\n') + 1;
  // Base64 character 20 belongs to byte 15 of the decoded line, past the 2 algorithm bytes and the
  // 8 key id bytes. The key id thus still matches and the signature itself is what fails. Choosing
  // between A and B guarantees a change and keeps the base64 valid.
  bad_sig[line2 + 20] = bad_sig[line2 + 20] == 'A' ? 'B' : 'A';
  publish("0.4.0", bad_sig);
  expect_refused("signature", "key", "the update's signature does not verify");

  // The trusted comment changed.
  std::string bad_comment = good_sig;
  const auto at = bad_comment.find("morvid 0.3.32");
  // Both texts have 13 characters. The comment now names 9.9.99 while the offer says 0.4.0, yet
  // the trusted comment is what gets reported, so its own signature is checked ahead of the
  // version it names.
  bad_comment.replace(at, 13, "morvid 9.9.99");
  publish("0.4.0", bad_comment);
  expect_refused("trusted comment", "key", "the update's trusted comment does not verify");

  // Signed with another key, and no key at all.
  publish("0.4.0");
  // The signature file on disk is still the genuine one; here the configured key differs.
  expect_refused("other key", "other", "the update is signed with another key");
  expect_refused("no key", "", "no valid update key is configured");

  // No signature in the manifest.
  json manifest = {{"version", "0.4.0"}, {"platforms", {{"linux-x86_64", {{"url", server_->url() + "/morvid-0.3.32"}}}}}};
  write_file(site_ / "latest" / "updater.json", manifest.dump());
  // Unlike the cases above, this one fails in check already, so there is no rid to download.
  auto unsigned_offer = Updater(settings()).check();
  ASSERT_FALSE(unsigned_offer.ok());
  EXPECT_EQ(unsigned_offer.error(), "the update check failed: the update manifest's entry has no signature");
  EXPECT_EQ(installed_version(root_ / "app"), "0.3.32");
}

TEST_F(UpdaterTest, ThePayloadIsCheckedAgainBeforeInstalling) {
  Updater updater(settings());
  auto offer = updater.check();
  const auto rid = (*offer)["rid"].get<std::uint32_t>();
  ASSERT_TRUE(updater.download(rid, recorder()).ok());
  for (const auto& e : fs::directory_iterator(root_ / "app" / "staging")) {
    // Opening for both reading and writing keeps the rest of the file. Byte 10 of the payload is
    // 0xAA, so '!' does change it, and the stream closes at the end of the iteration, before
    // install reads the file.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
  }
  auto s = updater.install(rid);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the update's signature does not verify");
  // Nothing was installed before in this test, so no version at all may appear.
  EXPECT_FALSE(installed_version(root_ / "app").has_value());
  EXPECT_FALSE(fs::exists(root_ / "app" / kVersionsFolder / "0.3.32"));
}

TEST_F(UpdaterTest, APayloadSignedForAnotherVersionIsRefusedLikeABadSignature) {
  // The payload signed as 0.3.30 (an older release, its signature genuine), offered as 9.9.9.
  sign("key", /*legacy=*/false, "morvid 0.3.30");
  publish("9.9.9");
  {
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->is_object());
    const auto rid = (*offer)["rid"].get<std::uint32_t>();
    auto s = updater.download(rid, recorder());
    ASSERT_FALSE(s.ok());
    // The signature is genuine here; the refusal comes from 0.3.30 in the trusted comment against
    // the offered 9.9.9. Without this comparison an old release could be passed off as a new one.
    EXPECT_EQ(s.error(), "the update's signature does not verify");
    EXPECT_FALSE(updater.install(rid).ok());
    EXPECT_FALSE(installed_version(root_ / "app").has_value());
    EXPECT_TRUE(fs::is_empty(root_ / "app" / "staging"));
  }
  // A trusted comment that names no version proves no version either.
  sign("key", /*legacy=*/false, "morvid release");
  publish("0.3.32");
  {
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->is_object());
    auto s = updater.download((*offer)["rid"].get<std::uint32_t>(), recorder());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "the update's signature does not verify");
  }
  // minisign's own trusted comment names the signed file, whose name carries the version.
  sign("key", /*legacy=*/true, std::nullopt);
  ASSERT_NE(signature().find("file:morvid-0.3.32"), std::string::npos) << signature();
  publish("0.3.32");
  {
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->is_object());
    const auto rid = (*offer)["rid"].get<std::uint32_t>();
    auto s = updater.download(rid, recorder());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(updater.install(rid).ok());
    EXPECT_EQ(installed_version(root_ / "app"), "0.3.32");
  }
}

TEST(Minisign, TheVersionATrustedCommentNames) {
  // A version is three numbers standing on their own: a v before it and a full stop after it are
  // dropped, and a hyphen or tab may border it. Two or four fields, or a name joined on without a
  // separator, give none, and a lone number such as a timestamp is passed over.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"morvid 0.3.32", "0.3.32"},
      {"timestamp:1767225600\tfile:morvid-0.3.32\thashed", "0.3.32"},
      {"Morvid v1.10.0 (stable)", "1.10.0"},
      {"release 2.0.1.", "2.0.1"},
      {"build 1767225600 of 0.4.0", "0.4.0"},
      {"morvid 0.3", std::nullopt},
      {"morvid 0.3.32.1", std::nullopt},
      {"morvid0.3.32", std::nullopt},
      {"version x.y.z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, expected] : cases) EXPECT_EQ(trusted_comment_version(comment), expected) << comment;
}

TEST_F(UpdaterTest, AMalformedManifestSendsTheCheckToTheNextEndpoint) {
  fs::create_directories(site_ / "broken" / "latest");
  write_file(site_ / "broken" / "latest" / "updater.json", "{\"version\": \"0.3.32\", \"platf");
  UpdaterSettings s = settings();
  // The cut-off manifest is served successfully and comes first, so the offer below can only come
  // from the second endpoint.
  s.endpoints.insert(s.endpoints.begin(), server_->url() + "/broken/latest/updater.json");
  auto offer = Updater(s).check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->is_object());
  EXPECT_EQ((*offer)["version"], "0.3.32");
  // When no endpoint serves, the check fails and names each one's fault.
  s.endpoints = {server_->url() + "/broken/latest/updater.json", server_->url() + "/missing/updater.json"};
  auto none = Updater(s).check();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("not a JSON object"), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("HTTP 404"), std::string::npos) << none.error();
}

TEST_F(UpdaterTest, AFailingEndpointFailsTheCheck) {
  UpdaterSettings s = settings();
  s.endpoints = {server_->url() + "/missing/updater.json"};
  auto offer = Updater(s).check();
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().find("HTTP 404"), std::string::npos) << offer.error();
}

TEST(Minisign, KeysAndSignaturesParseInTheirForms) {
  const std::string key_file =
      "untrusted comment: minisign public key 9E3C0C1D5D5E5F60\nRWRgX15dHQw8nm8Ylm1nL0L5cWKs7tUgV8yE/4xXGXJXy7rMcFPnXAVL\n";
  EXPECT_TRUE(parse_minisign_public_key(key_file).ok());
  EXPECT_TRUE(parse_minisign_public_key(crypto::base64_encode(crypto::as_bytes(key_file))).ok());
  EXPECT_TRUE(parse_minisign_public_key("RWRgX15dHQw8nm8Ylm1nL0L5cWKs7tUgV8yE/4xXGXJXy7rMcFPnXAVL").ok());
  EXPECT_FALSE(parse_minisign_public_key("").ok());
  // Eight base64 characters hold 6 bytes, while a minisign public key takes 42: algorithm, key id
  // and the 32-byte key.
  EXPECT_FALSE(parse_minisign_public_key("RWRgX15d").ok());
  EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\nAAAA\n").ok());
}

}  // namespace
}  // namespace morvid::shell::plugins
