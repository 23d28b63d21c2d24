// The proof a peer hub gives before this hub yields the primary role to it, or keeps yielding:
// one signed request to the peer whose response signature verifies under the clinic's verifying
// key. Announcements and mDNS records are unsigned, so without it any host of the LAN could
// demote the primary by announcing itself as a primary with a small device id, and keep it
// demoted. The peer's address is what the record names; nothing else about it is checked.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvid::mdns {

// The signed request of the proof: a cheap read every hub answers with a signed reply.
inline constexpr std::string_view kProofPath = "/devices/count";

struct PeerProof {
  bool proven = false;
  // False when this device cannot ask for the proof at all (it holds no signing credential or no
  // clinic verifying key yet): the peer is then neither proven nor refused.
  bool checkable = true;
  std::string reason;  // why not proven, for the log line
  // What the peer's status says of its role (true when it does not say): a winner that no longer
  // claims the primary role is no longer one to stay yielded to.
  bool claims_primary = true;
};

// GET /status of the peer (which gives the instance id and epoch the request is signed for),
// then the signed GET of kProofPath through the sync client, which accepts the reply only when
// its response signature verifies. A peer that answers with this hub's own instance id
// (own_instance_id: the boot nonce of the hub this device runs, if any) is this hub reached
// through a relay and proves nothing. Address: dotted IPv4 and a port 1-65535.
// Nothing is sent while this device cannot sign or cannot verify (checkable false).
boost::asio::awaitable<PeerProof> prove_peer_clinic_key(std::string ip, std::uint16_t port, std::string clinic_id,
                                                        std::optional<std::string> own_instance_id);

}  // namespace morvid::mdns
