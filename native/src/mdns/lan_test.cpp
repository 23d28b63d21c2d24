/*
 * Checks the local network in two steps: listen for a hub other than this device, then try a TCP
 * connection to the address and port it announced. The listening callback leaves its find in
 * heard, and the connection is attempted just when that is filled. Both steps block the calling
 * thread. has_lan_liveness stands apart and compares an address with the local ones.
 */
#include "mdns/lan_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "mdns/hub_record.h"
#include "mdns/mdns_browse.h"
#include "mdns/mdns_log.h"
#include "mdns/net_interfaces.h"
#include "mdns/probes.h"
#include "sync_server/lan_address.h"

namespace morvid::mdns {

namespace asio = boost::asio;

Result<LanDiscoveryTestResult> lan_discovery_test(const std::string& clinic_id, LanTestOptions options) {
  const std::optional<Ipv4> own = options.default_route_address
                                      ? options.default_route_address()
                                      : parse_strict_ipv4(sync_server::default_route_ip());
  // Kept as text because service_ip_text yields text. Without a default-route address there is
  // nothing to compare with, and the own-address filter drops out.
  const std::optional<std::string> own_text = own ? std::optional(ipv4_text(*own)) : std::nullopt;
  auto opened = open_hub_browse("mDNS probe daemon failed: ", "mDNS probe browse failed: ");
  if (!opened) return std::move(opened).take_error();
  std::optional<std::pair<std::string, std::uint16_t>> heard;
  run_hub_browse(*opened, options.window, options.step, [&](const ResolvedService& service) {
    // No clinic yet (a first launch): any clinic's hub tells whether discovery works at all.
    if (!clinic_id.empty() && txt_value(service.txt, "clinicId") != clinic_id) return true;
    const std::string ip = service_ip_text(service);
    if (ip.empty() || (own_text && ip == *own_text)) return true;
    heard.emplace(ip, service.port);
    return false;  // the first hub heard ends the listening
  });

  bool reachable = false;
  if (heard) {
    asio::io_context io;
    ProbeOptions probe;
    probe.connect_timeout = options.connect_timeout;
    // The handler writes to a local by reference, which holds because io.run() returns after the
    // coroutine has finished. A coroutine that ends in an exception delivers false.
    asio::co_spawn(io, tcp_connect_timeout(heard->first, heard->second, probe),
                   [&](std::exception_ptr, bool connected) { reachable = connected; });
    io.run();
  }
  // A hub that was heard but whose port does not answer gives ok false, heard true, reachable
  // false.
  LanDiscoveryTestResult result{reachable, heard.has_value(), reachable};
  nlohmann::ordered_json line;
  line["context"] = "mdns";
  line["action"] = "lan_discovery_test";
  line["ok"] = result.ok;
  line["heard"] = result.heard_clinic_announce;
  line["reachable"] = result.port_reachable;
  log_mdns_object(line);
  return result;
}

nlohmann::ordered_json lan_test_json(const LanDiscoveryTestResult& r) {
  return nlohmann::ordered_json{{"ok", r.ok},
                        {"peers", nlohmann::ordered_json::array()},
                        {"heard_clinic_announce", r.heard_clinic_announce},
                        {"port_reachable", r.port_reachable}};
}

bool has_lan_liveness(std::string_view host_ip) {
  const std::vector<Ipv4> locals = local_ipv4_addrs();
  return in_local_subnet24(host_ip, locals);
}

}  // namespace morvid::mdns
