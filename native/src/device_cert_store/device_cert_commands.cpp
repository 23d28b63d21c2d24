/*
 * Gives the device its key and a certificate signed with the clinic key derived from the database
 * password, and loads both into the shared client state. A stored certificate is reused if it
 * still fits; otherwise a new one is issued, written to disk and only then put into use. The
 * dispatcher bindings at the end turn the results into JSON or pass the error on.
 */
#include "device_cert_store/device_cert_commands.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "common/white_space.h"
#include "device_auth/auth_log.h"
#include "device_auth/client_state.h"
#include "device_auth/device_cert.h"
#include "device_auth/keys.h"
#include "device_cert_store/device_files.h"
#include "lib/dispatcher.h"
#include "shell/app_handle.h"

namespace morvid::device_cert_store {

namespace fs = std::filesystem;
using device_auth::DeviceCert;
using device_auth::SigningKey;

namespace {

// Called only after the new certificate is on disk and in the client state, so a failed write
// leaves no such line. The trigger is a fixed text and doesn't tell whether the old certificate
// was absent or unfit.
void log_self_mint(std::string_view device_id) {
  nlohmann::ordered_json line;
  line["action"] = "self-mint";
  line["context"] = "device_cert_store";
  line["deviceId"] = device_id;
  line["trigger"] = "already-paired-device-upgrade";
  device_auth::log_auth_info(kDeviceCertStoreLogTarget, line);
}

// The stored certificate, when it is for this device key, verifies for clinic_id and names device_id.
std::optional<DeviceCert> fitting_stored_cert(const fs::path& dir, const SigningKey& device_key,
                                              const SigningKey& clinic_key, std::string_view clinic_id,
                                              std::string_view device_id) {
  // A missing, unreadable or undecodable file gives none here, which leads to a new certificate
  // and not to an error.
  std::optional<DeviceCert> stored = load_device_cert(dir);
  // A certificate for an earlier device key is dropped even if the clinic key signed it, since
  // this device could not sign requests that match it.
  if (!stored || stored->public_key != device_key.public_key()) return std::nullopt;
  auto verified = device_auth::verify_device_cert(clinic_key.verifying_key(), *stored, clinic_id);
  // The result holds a string, the certified device id, only when verification succeeded; any
  // other alternative makes the pointer null.
  const std::string* id = std::get_if<std::string>(&verified);
  if (id == nullptr || *id != device_id) return std::nullopt;
  return stored;
}

}  // namespace

Result<std::string> device_public_key(const Result<fs::path>& app_data_dir) {
  if (!app_data_dir) return make_error(app_data_dir.error());
  // A malformed or unreadable key file comes back as an error and is not replaced; only an absent
  // file leads to a new key.
  auto key = load_or_create_device_key(*app_data_dir);
  if (!key) return std::move(key).take_error();
  return hex_encode(key->public_key());
}

Result<std::optional<std::string>> device_auth_ensure_certificate(const Result<fs::path>& app_data_dir,
                                                                  std::string_view db_password,
                                                                  std::string_view clinic_id,
                                                                  std::string_view device_id) {
  // 1-2. The directory first, then a blank password changes nothing.
  if (!app_data_dir) return make_error(app_data_dir.error());
  // Tested before the key is loaded, so a blank password doesn't create a key file either.
  if (is_blank(db_password)) return std::optional<std::string>();
  const fs::path& dir = *app_data_dir;

  // 3-5. Device key, then the clinic key from the password's exact bytes; the verifying key is
  // armed before anything below can fail.
  auto device_key = load_or_create_device_key(dir);
  if (!device_key) return std::move(device_key).take_error();
  const SigningKey clinic_key = device_auth::derive_clinic_signing_key(db_password);
  device_auth::set_client_verifying_key(clinic_key.verifying_key());

  // 6-7. Reuse a fitting certificate: no write, no log line; the canonical text is answered.
  if (auto stored = fitting_stored_cert(dir, *device_key, clinic_key, clinic_id, device_id)) {
    // The text is taken before the certificate is moved into the client state; after the move,
    // stored must not be read.
    std::string text = device_auth::encode_device_cert(*stored);
    device_auth::set_client_credential(std::move(*stored), *device_key);
    return std::optional<std::string>(std::move(text));
  }

  // 8. Otherwise a self-issued one.
  DeviceCert issued = device_auth::issue_device_cert(clinic_key, clinic_id, device_id, device_key->public_key());
  std::string text = device_auth::encode_device_cert(issued);
  // The write comes before the credential is set: if it fails, the previous credential stays in
  // place, while the verifying key set above remains the new one.
  if (Status written = write_device_cert(dir, text); !written) return std::move(written).take_error();
  device_auth::set_client_credential(std::move(issued), *device_key);
  log_self_mint(device_id);
  return std::optional<std::string>(std::move(text));
  // 9. Both keys wipe their seeds as they go out of scope.
}

void bind_device_auth_commands(lib::Dispatcher& d) {
  d.bind_now("device_public_key", [](const lib::CommandArgs&, lib::CommandContext& ctx) -> lib::CommandOutput {
    auto key = device_public_key(ctx.app.app_data_dir());
    if (!key) return std::move(key).take_error();
    return nlohmann::json(*key);
  });
  d.bind_now("device_auth_ensure_certificate",
             [](const lib::CommandArgs& args, lib::CommandContext& ctx) -> lib::CommandOutput {
               // The directory result is passed on unchecked, because the function itself returns
               // its error.
               auto cert = device_auth_ensure_certificate(ctx.app.app_data_dir(), args.text("dbPassword"),
                                                          args.text("clinicId"), args.text("deviceId"));
               if (!cert) return std::move(cert).take_error();
               // A blank password answers JSON null, which the caller can tell from both an error
               // and a certificate's text.
               if (!*cert) return nlohmann::json(nullptr);
               return nlohmann::json(**cert);
             });
}

}  // namespace morvid::device_cert_store
