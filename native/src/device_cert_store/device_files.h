// The device's own identity on disk, in the application data directory: ".device-cert-key" (the
// raw 32-byte Ed25519 seed, mode 0600 in a 0700 directory, written through a temporary file and
// a rename) and ".device-cert" (the certificate's hex text, written in place).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"

namespace morvid::device_cert_store {

inline constexpr std::string_view kDeviceKeyFileName = ".device-cert-key";
inline constexpr std::string_view kDeviceCertFileName = ".device-cert";
inline constexpr std::string_view kDeviceCertStoreLogTarget = "morvid_lib::device_cert_store";

// "device key file at <path> is malformed (expected 32 bytes)"
std::string malformed_key_file_text(const std::filesystem::path& key_file);

// 32 bytes: that key. Missing: a new random key, written and logged (device_key_generated).
// Another length: the malformed text, the file left as it is. Unreadable: the system's text.
Result<device_auth::SigningKey> load_or_create_device_key(const std::filesystem::path& dir);

// The stored certificate: read as UTF-8, trimmed of white space, decoded; none on any failure.
std::optional<device_auth::DeviceCert> load_device_cert(const std::filesystem::path& dir);

// Creates the directory (with its missing parents) and writes the text to ".device-cert".
Status write_device_cert(const std::filesystem::path& dir, std::string_view text);

}  // namespace morvid::device_cert_store
