#include "mdns/peer_proof.h"

#include <nlohmann/json.hpp>

#include "device_auth/client_state.h"
#include "mdns/ipv4.h"
#include "sync_client/sync_client_commands.h"

// Awaited calls are bound to a name first: GCC 12 may destroy the temporaries of a co_await
// full-expression twice.

namespace morvid::mdns {

namespace {

PeerProof refused(std::string reason) { return PeerProof{false, true, std::move(reason)}; }

bool is_own_hub(const std::string& base_url, const std::optional<std::string>& own_instance_id) {
  if (!own_instance_id || own_instance_id->empty()) return false;
  return device_auth::cached_hub_instance_id(base_url) == *own_instance_id;
}

}  // namespace

boost::asio::awaitable<PeerProof> prove_peer_clinic_key(std::string ip, std::uint16_t port, std::string clinic_id,
                                                        std::optional<std::string> own_instance_id) {
  if (!device_auth::has_client_credential() || !device_auth::client_verifying_key()) {
    co_return PeerProof{false, false, "this device holds no signing credential or clinic key yet"};
  }
  if (!parse_strict_ipv4(ip) || port == 0) co_return refused("no usable address");
  const std::string base_url = "http://" + ip + ":" + std::to_string(port);
  auto reading = sync_client::hub_signed_get(base_url, "/status", clinic_id);
  auto status = co_await std::move(reading);
  if (!status) co_return refused("status: " + status.error());
  if (is_own_hub(base_url, own_instance_id)) co_return refused("answers as this hub");
  const bool claims_primary = !(status->is_object() && status->contains("primary") && (*status)["primary"].is_boolean() &&
                                !(*status)["primary"].get<bool>());
  auto asking = sync_client::hub_signed_get(base_url, std::string(kProofPath), clinic_id);
  auto signed_reply = co_await std::move(asking);
  if (!signed_reply) co_return refused("signed request: " + signed_reply.error());
  // A refusal names the hub's current instance, for which the request was signed again: the
  // verified reply came from the hub the cache names now.
  if (is_own_hub(base_url, own_instance_id)) co_return refused("answers as this hub");
  co_return PeerProof{true, true, {}, claims_primary};
}

}  // namespace morvid::mdns
