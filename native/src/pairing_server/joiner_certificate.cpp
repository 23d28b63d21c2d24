/*
 * Derives the clinic signing key from the password, signs a certificate over the clinic id, device
 * id and public key, and returns it encoded; the key lives only for the call.
 */
#include "pairing_server/joiner_certificate.h"

#include "device_auth/device_cert.h"
#include "device_auth/keys.h"

namespace morvid::pairing_server {

std::string issue_joiner_certificate(std::string_view db_password, std::string_view clinic_id,
                                     std::string_view device_id, const std::array<std::uint8_t, 32>& device_pubkey) {
  const device_auth::SigningKey clinic_key = device_auth::derive_clinic_signing_key(db_password);
  return device_auth::encode_device_cert_owned(
      device_auth::issue_device_cert(clinic_key, clinic_id, device_id, device_pubkey));
}

}  // namespace morvid::pairing_server
