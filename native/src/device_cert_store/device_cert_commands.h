// The two synchronous commands of device identity: device_public_key and
// device_auth_ensure_certificate, which keeps a fitting certificate on disk and arms the client's
// signing state (the clinic verifying key and the ClientCredential).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
}
namespace morvid::lib {
class Dispatcher;
}

namespace morvid::device_cert_store {

// The device key's public half as 64 lower-case hex characters (the key is created on first use).
Result<std::string> device_public_key(const Result<std::filesystem::path>& app_data_dir);

// The certificate's text form, reused when the stored one fits (same device key, verifies under
// the key derived from db_password for clinic_id, names device_id) and issued anew otherwise;
// none for a blank password (nothing read, written or changed).
Result<std::optional<std::string>> device_auth_ensure_certificate(const Result<std::filesystem::path>& app_data_dir,
                                                                  std::string_view db_password,
                                                                  std::string_view clinic_id,
                                                                  std::string_view device_id);

void bind_device_auth_commands(lib::Dispatcher& dispatcher);

}  // namespace morvid::device_cert_store
