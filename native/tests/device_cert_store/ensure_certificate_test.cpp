// device_public_key and device_auth_ensure_certificate, called through the real dispatcher on a
// fresh data directory, with their log lines and the client signing state they arm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "device_auth/client_state.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_cert_store/temp_data_dir.h"
#include "lib/dispatcher.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"

namespace morvid::device_cert_store {
namespace {

using nlohmann::json;
using testing::kKeyGeneratedLine;
using testing::self_mint_line;

// Drives the two identity commands from end to end and checks four effects together: the answer,
// the files, the log lines and the client state used for signing hub requests. The fixture gives
// each test an empty data root, and invoke() turns a command's result into an Answer whose value
// is either the returned JSON or the error text. Cases usually call ensure() once to set up, clear
// the log lines, change one thing, and call it again to see whether the stored certificate is
// reused or a new one issued.
struct Answer {
  bool ok = false;
  json value;
};

class EnsureCertificate : public testing::TempDataDir {
 protected:
  // The base goes first: it points XDG_DATA_HOME at the new root and resets the client state
  // before anything is registered on the app.
  void SetUp() override {
    TempDataDir::SetUp();
    lib::register_shared_state(app.states());
  }

  // The callback writes to a local variable, so this helper suits only commands that respond
  // before dispatcher.invoke returns. If none has arrived by then, the answer is a failure reading
  // "no answer".
  Answer invoke(const std::string& name, json args = json::object()) {
    std::optional<Answer> answer;
    lib::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    // Commands of mode now answer before invoke returns.
    call.respond = [&](lib::CommandOutput out) {
      answer = out ? Answer{true, *out} : Answer{false, json(out.error())};
    };
    dispatcher.invoke(app, std::move(call));
    return answer.value_or(Answer{false, "no answer"});
  }
  Answer ensure(const std::string& password, const std::string& clinic = "mv-ABCD-EFGH-JKMN",
                const std::string& device = "device-1") {
    return invoke("device_auth_ensure_certificate",
                  {{"dbPassword", password}, {"clinicId", clinic}, {"deviceId", device}});
  }

  // The inode changes when a file is replaced by renaming, the modification time when it is
  // rewritten in place. Comparing both shows that neither happened.
  struct FileStamp {
    ino_t inode;
    timespec mtime;
    bool operator==(const FileStamp& o) const {
      return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static FileStamp stamp(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
  }

  // The credential slot's certificate, seen through a signing.
  static std::optional<std::string> armed_cert() {
    // Signing gives no headers while the credential slot is empty, so an empty result here means
    // that nothing is armed.
    auto h = device_auth::sign_hub_request("GET", "/x", {}, "h", "e");
    if (!h) return std::nullopt;
    return h->cert;
  }

  shell::HeadlessApp app;
  lib::Dispatcher dispatcher = lib::make_dispatcher();
};

TEST_F(EnsureCertificate, FreshInstallationGeneratesTheKeyThenSelfMints) {
  Answer a = ensure("clinic password");
  ASSERT_TRUE(a.ok) << a.value;
  const std::string text = a.value.get<std::string>();
  // Hex takes two digits a byte: 208 for the fixed part, then 17 bytes of clinic id and 8 of
  // device id, so 208 + 50 = 258.
  EXPECT_EQ(text.size(), 208u + 2 * (17 + 8));
  // The order matters: the key must exist before a certificate can be issued for it.
  EXPECT_EQ(lines, (std::vector<std::string>{kKeyGeneratedLine, self_mint_line("\"device-1\"")}));
  EXPECT_EQ(read(cert_file()), text);
  EXPECT_EQ(read(key_file()).size(), 32u);

  // The certificate is for this device key, verifies for the clinic and names the device.
  auto cert = device_auth::decode_device_cert(text);
  ASSERT_TRUE(cert.has_value());
  const auto clinic = device_auth::derive_clinic_signing_key("clinic password");
  // std::get throws if verification returned its other alternative, so a refused certificate also
  // fails the test here.
  EXPECT_EQ(std::get<std::string>(device_auth::verify_device_cert(clinic.verifying_key(), *cert, "mv-ABCD-EFGH-JKMN")),
            "device-1");
  Answer pub = invoke("device_public_key");
  ASSERT_TRUE(pub.ok);
  EXPECT_EQ(pub.value.get<std::string>(), hex_encode(cert->public_key));

  // Both client slots are armed.
  ASSERT_TRUE(device_auth::client_verifying_key().has_value());
  EXPECT_EQ(device_auth::client_verifying_key()->bytes(), clinic.public_key());
  EXPECT_EQ(armed_cert(), text);
}

TEST_F(EnsureCertificate, SecondCallReusesWithoutWritingOrLogging) {
  const std::string first = ensure("clinic password").value.get<std::string>();
  const FileStamp before = stamp(cert_file());
  lines.clear();
  // Empties both client slots, so what is armed afterwards must come from the second call working
  // with the stored files.
  device_auth::reset_client_state_for_tests();
  Answer again = ensure("clinic password");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.get<std::string>(), first);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(stamp(cert_file()) == before);
  EXPECT_EQ(armed_cert(), first);
  EXPECT_TRUE(device_auth::client_verifying_key().has_value());
}

TEST_F(EnsureCertificate, EachChangeOfFitIssuesANewCertificate) {
  const std::string first = ensure("clinic password").value.get<std::string>();
  struct Row {
    const char* name;
    std::string password, clinic, device;
  };
  // Each row differs from the row before it in one value, not from the first call. The certificate
  // on disk is the previous row's, so exactly one thing no longer fits each time.
  const Row rows[] = {
      {"another password", "other password", "mv-ABCD-EFGH-JKMN", "device-1"},
      {"another clinic", "other password", "mv-ZZZZ-EFGH-JKMN", "device-1"},
      {"another device", "other password", "mv-ZZZZ-EFGH-JKMN", "device-2"},
      {"spaces around the password", " other password ", "mv-ZZZZ-EFGH-JKMN", "device-2"},
  };
  std::string previous = first;
  for (const auto& row : rows) {
    lines.clear();
    Answer a = ensure(row.password, row.clinic, row.device);
    ASSERT_TRUE(a.ok) << row.name;
    EXPECT_NE(a.value.get<std::string>(), previous) << row.name;
    // One line only: the certificate is new, but the device key is kept, so no key-generated line
    // appears.
    EXPECT_EQ(lines, std::vector<std::string>{self_mint_line(json(row.device).dump())}) << row.name;
    EXPECT_EQ(read(cert_file()), a.value.get<std::string>());
    previous = a.value.get<std::string>();
  }
  // The padded password derived its own clinic key.
  EXPECT_EQ(device_auth::client_verifying_key()->bytes(),
            device_auth::derive_clinic_signing_key(" other password ").public_key());

  // A replaced key file: the old certificate no longer fits.
  write(key_file(), std::string(32, 'n'));
  lines.clear();
  // Any 32 bytes are accepted as a seed, so the replaced file is a valid key. The stored
  // certificate names the old public key, which forces a new one although password, clinic and
  // device are unchanged.
  Answer a = ensure(" other password ", "mv-ZZZZ-EFGH-JKMN", "device-2");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(lines, std::vector<std::string>{self_mint_line("\"device-2\"")});
  EXPECT_EQ(hex_encode(device_auth::decode_device_cert(a.value.get<std::string>())->public_key),
            hex_encode(device_auth::SigningKey::from_seed(crypto::as_bytes(std::string(32, 'n'))).public_key()));
}

TEST_F(EnsureCertificate, BlankPasswordReturnsNullAndCreatesNothing) {
  // The last entry is U+00A0 followed by U+3000, so blank includes Unicode spaces and not just
  // ASCII ones.
  for (const std::string blank : {"", "   ", "\t\n", "\xc2\xa0\xe3\x80\x80"}) {
    Answer a = ensure(blank);
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  // Not even the directory is made, so the blank check must come before the device key is loaded
  // or created.
  EXPECT_FALSE(std::filesystem::exists(data_dir));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(device_auth::client_verifying_key().has_value());
  EXPECT_FALSE(armed_cert().has_value());
}

TEST_F(EnsureCertificate, StoredCertificateInAnotherSpellingIsReusedAndKept) {
  const std::string canonical = ensure("pw").value.get<std::string>();
  std::string upper = canonical;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored text is judged by what it decodes to: upper case, a line end or four extra bytes
  // still fit. The answer is the canonical spelling, while the file keeps its own.
  for (const std::string& content : {upper, canonical + "\n", canonical + "00112233"}) {
    write(cert_file(), content);
    lines.clear();
    Answer a = ensure("pw");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value.get<std::string>(), canonical);
    EXPECT_EQ(read(cert_file()), content);
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(EnsureCertificate, UnusableStoredCertificateIsReplaced) {
  ensure("pw");
  write(cert_file(), "not hexadecimal");
  lines.clear();
  Answer a = ensure("pw");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(read(cert_file()), a.value.get<std::string>());
  // Text that does not decode is treated like a missing certificate rather than an error, and the
  // existing device key is used again.
  EXPECT_EQ(lines, std::vector<std::string>{self_mint_line("\"device-1\"")});
}

TEST_F(EnsureCertificate, EmptyDeviceIdIsIssuedAnewOnEveryCall) {
  for (int i = 0; i < 2; ++i) {
    lines.clear();
    Answer a = ensure("pw", "clinic-001", "");
    ASSERT_TRUE(a.ok);
    // "clinic-001" is 10 bytes and the device id adds none, so the length is 208 + 20 = 228.
    EXPECT_EQ(a.value.get<std::string>().size(), 208u + 2 * 10);
    // Only the last line is compared, because the first pass also logs the new key. On the second
    // pass this line shows that a certificate with an empty device id was not reused.
    EXPECT_EQ(lines.back(), self_mint_line("\"\""));
  }
}

TEST_F(EnsureCertificate, DeviceIdIsWrittenByTheJsonWriter) {
  lines.clear();
  ASSERT_TRUE(ensure("pw", "clinic-001", "tab\there \"quoted\" \xd8\xac").ok);
  // The tab and the quotes must appear as JSON escapes, while the two bytes d8 ac stay as raw
  // UTF-8. The expected text is in pieces because a raw string literal would not interpret the \x
  // escapes.
  EXPECT_EQ(lines.back(), self_mint_line(R"("tab\there \"quoted\" )" "\xd8\xac" "\""));
}

TEST_F(EnsureCertificate, PublicKeyFirstThenCertificateForThatKey) {
  Answer pub = invoke("device_public_key");
  ASSERT_TRUE(pub.ok);
  EXPECT_EQ(pub.value.get<std::string>().size(), 64u);
  // Asking for the public key creates the key but issues no certificate, so the self-mint line is
  // absent. The later call must then certify this same key without logging another.
  EXPECT_EQ(lines, std::vector<std::string>{kKeyGeneratedLine});
  lines.clear();
  Answer a = ensure("pw");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(hex_encode(device_auth::decode_device_cert(a.value.get<std::string>())->public_key),
            pub.value.get<std::string>());
  EXPECT_EQ(lines, std::vector<std::string>{self_mint_line("\"device-1\"")});
}

TEST_F(EnsureCertificate, MalformedKeyFileFailsBothCommands) {
  std::filesystem::create_directories(data_dir);
  for (std::size_t size : {31u, 33u}) {
    write(key_file(), std::string(size, 'x'));
    const std::string text = "device key file at " + key_file().string() + " is malformed (expected 32 bytes)";
    // A braced list is evaluated from left to right, so both commands have run against the bad
    // file before the first answer is checked.
    for (Answer a : {invoke("device_public_key"), ensure("pw")}) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, text);
    }
    EXPECT_EQ(read(key_file()), std::string(size, 'x'));
  }
  EXPECT_FALSE(std::filesystem::exists(cert_file()));
}

TEST_F(EnsureCertificate, FailedCertificateWriteKeepsTheOldCredential) {
  const std::string first = ensure("pw").value.get<std::string>();
  // The file has to go first, since create_directories cannot make a directory where a regular
  // file stands.
  std::filesystem::remove(cert_file());
  std::filesystem::create_directories(cert_file());  // the write now fails
  Answer a = ensure("another pw");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Is a directory (os error 21)");
  // The credential slot changes only after the new certificate is on disk, so a failed write
  // leaves the earlier one in use.
  EXPECT_EQ(armed_cert(), first);
  // The verifying key was replaced before the certificate step.
  EXPECT_EQ(device_auth::client_verifying_key()->bytes(), device_auth::derive_clinic_signing_key("another pw").public_key());
}

TEST_F(EnsureCertificate, UnresolvableDataDirectoryFailsBothCommands) {
  const char* home = std::getenv("HOME");
  // HOME is put back after the two calls because the environment belongs to the whole process.
  // XDG_DATA_HOME needs no such care: the fixture sets it again for the next test.
  const std::string saved_home = home ? home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  Answer pub = invoke("device_public_key");
  Answer cert = ensure("   ");  // resolving comes before the blank check
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_FALSE(pub.ok);
  EXPECT_EQ(pub.value, "unknown path");
  EXPECT_FALSE(cert.ok);
  EXPECT_EQ(cert.value, "unknown path");
}

TEST_F(EnsureCertificate, ArgumentsAreRequiredStrings) {
  Answer a = invoke("device_auth_ensure_certificate", {{"dbPassword", "pw"}, {"clinicId", "c"}});
  EXPECT_FALSE(a.ok);
  // The error has to name the missing argument, and the missing directory shows that arguments are
  // checked before any file work.
  EXPECT_NE(a.value.get<std::string>().find("deviceId"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

}  // namespace
}  // namespace morvid::device_cert_store
