// Browsing the hubs' mDNS service type: every hub heard in a 3 s window (browse_all_hubs_mdns),
// or the first fresh hub of one clinic within a limit (browse_clinic_mdns). Both block their
// thread and run on the runtime's pool for blocking work; each uses a responder instance of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mdns/clock.h"
#include "mdns/hub_record.h"

namespace morvid::mdns {

struct MdnsBrowseOptions {
  std::chrono::milliseconds window{3000};
  std::chrono::milliseconds step{500};  // the longest wait for one event
  UnixClock clock = unix_now;           // read once per browse, before the first event
};

// A responder instance of its own browsing the hubs' service type.
struct HubBrowse {
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<BrowseReceiver> receiver;
};
// Errors: create_prefix or browse_prefix followed by the responder's text.
Result<HubBrowse> open_hub_browse(std::string_view create_prefix, std::string_view browse_prefix);
// Hands every resolved service to on_resolved (which answers false to stop) until the window has
// passed, waiting at most step for one event, or the stream has ended; then shuts the instance down.
void run_hub_browse(HubBrowse& browse, std::chrono::milliseconds window, std::chrono::milliseconds step,
                    const std::function<bool(const ResolvedService&)>& on_resolved);

// One record per (clinic_id, hostname, port), of every clinic. Errors: "Failed to create mDNS
// browser: " and "Failed to browse mDNS: " followed by the responder's text.
Result<std::vector<HubRecord>> browse_all_hubs_mdns(const MdnsBrowseOptions& options = {});

// One record per (clinic_id, hostname, port) from records in the order they were resolved: the
// first stays, taking heartbeat, stale, device_id, ip and both flags from a later one whose
// heartbeat is strictly newer.
std::vector<HubRecord> dedupe_browsed_records(std::vector<HubRecord> resolved);

// The first fresh hub whose clinicId equals clinic_id byte for byte, else the last stale one
// seen, else none; the window of options is replaced by the limit. The failure texts as above.
Result<std::optional<HubRecord>> browse_clinic_mdns(const std::string& clinic_id, std::chrono::milliseconds limit,
                                                    const MdnsBrowseOptions& options = {});

}  // namespace morvid::mdns
