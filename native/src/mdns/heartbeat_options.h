// Shortened heartbeat timings for the headless node in the multi-host lab, read from one JSON
// object; every member is optional and the specified values stay the defaults.
#pragma once

#include <string_view>

#include "common/result.h"
#include "mdns/heartbeat.h"

namespace morvid::mdns {

// Members (milliseconds unless named otherwise): periodMs, windowMs (both legs of the
// collection), ladderSpacingMs, connectTimeoutMs, burstGapMs, burstCount, answerCooldownSeconds.
Result<HeartbeatOptions> heartbeat_options_from_json(std::string_view text);

}  // namespace morvid::mdns
