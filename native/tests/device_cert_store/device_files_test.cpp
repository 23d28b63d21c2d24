// The device key file and the certificate file.
#include "device_cert_store/device_files.h"

#include <gtest/gtest.h>

#include "device_cert_store/temp_data_dir.h"

namespace morvid::device_cert_store {
namespace {

using testing::kKeyGeneratedLine;
using DeviceFiles = testing::TempDataDir;

// Runs the key and certificate files against a real temporary directory. Each case arranges what
// is on disk, calls load_or_create_device_key or load_device_cert, then checks the result, the
// bytes left on disk and the captured log lines. A key is made only where no key file exists; one
// that cannot be used gives an error and stays as it was. Certificate reading is more lenient
// about spelling, and gives no value instead of an error.
TEST_F(DeviceFiles, KeyIsCreatedOncePrivateAndLogged) {
  auto key = load_or_create_device_key(data_dir);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(lines, std::vector<std::string>{kKeyGeneratedLine});
  const std::string raw = read(key_file());
  ASSERT_EQ(raw.size(), 32u);
  // The file holds the raw 32-byte seed with no encoding or header around it.
  EXPECT_EQ(std::string(key->seed().view()), raw);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_FALSE(std::filesystem::exists(data_dir / ".device-cert-key.tmp"));

  // Cleared so that the empty check below speaks only of the second call.
  lines.clear();
  auto again = load_or_create_device_key(data_dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_TRUE(lines.empty());
}

TEST_F(DeviceFiles, AnExistingOpenDirectoryIsMadePrivate) {
  std::filesystem::create_directories(data_dir / "logs");
  // Starts from 0755, so the 0700 below can only come from the call tightening a directory that
  // already exists.
  std::filesystem::permissions(data_dir, std::filesystem::perms(0755));
  ASSERT_TRUE(load_or_create_device_key(data_dir).ok());
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data_dir / "logs"));
}

TEST_F(DeviceFiles, KeyFileOfAnotherLengthIsMalformedAndKept) {
  std::filesystem::create_directories(data_dir);
  // Size 0 matters most: an empty file counts as malformed, not as missing, so no new key replaces
  // it. 31 and 33 are the nearest misses around 32.
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    write(key_file(), std::string(size, 'k'));
    auto key = load_or_create_device_key(data_dir);
    ASSERT_FALSE(key.ok()) << size;
    EXPECT_EQ(key.error(), "device key file at " + key_file().string() + " is malformed (expected 32 bytes)");
    EXPECT_EQ(read(key_file()), std::string(size, 'k'));
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(DeviceFiles, UnreadableKeyFileGivesTheSystemText) {
  std::filesystem::create_directories(key_file());  // a directory where the file should be
  auto key = load_or_create_device_key(data_dir);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(lines.empty());
}

TEST_F(DeviceFiles, DirectoryThatCannotBeCreatedGivesTheSystemText) {
  // The fixture creates the root but not data_dir, so a plain file can take that name. Creating
  // "inner" beneath it then fails with error 20.
  write(data_dir, "a file where the directory should be");
  auto key = load_or_create_device_key(data_dir / "inner");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(lines.empty());
}

TEST_F(DeviceFiles, CertificateFileReading) {
  const auto clinic = device_auth::derive_clinic_signing_key("pw");
  const auto device = device_auth::SigningKey::from_seed(crypto::Bytes(32, 3));
  const auto cert = device_auth::issue_device_cert(clinic, "clinic-001", "dev", device.public_key());
  const std::string text = device_auth::encode_device_cert(cert);
  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_FALSE(load_device_cert(data_dir).has_value());
  ASSERT_TRUE(write_device_cert(data_dir, text).ok());
  EXPECT_EQ(read(cert_file()), text);
  struct Row {
    const char* name;
    std::string content;
    bool loads;
  };
  // Trimming covers Unicode spaces: c2 a0 is U+00A0 and e3 80 80 is U+3000. The byte ff cannot
  // occur in UTF-8, so it rejects the whole file although complete hex stands before it, while six
  // extra hex digits are ignored.
  const Row rows[] = {
      {"canonical", text, true},
      {"upper case with a line end", upper + "\r\n", true},
      {"surrounded by spaces and tabs", " \t" + text + "\n\n", true},
      {"surrounded by no-break and ideographic spaces", "\xc2\xa0" + text + "\xe3\x80\x80", true},
      {"extra bytes after the signature", text + "abcdef", true},
      {"not hex", "not a certificate", false},
      {"invalid UTF-8", text + "\xff", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    write(cert_file(), row.content);
    auto loaded = load_device_cert(data_dir);
    ASSERT_EQ(loaded.has_value(), row.loads) << row.name;
    if (row.loads) {
      // Compares the decoded certificate, so upper case and padding must not change its meaning.
      EXPECT_EQ(*loaded, cert) << row.name;
    }
  }
}

}  // namespace
}  // namespace morvid::device_cert_store
