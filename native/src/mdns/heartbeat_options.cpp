/*
 * Turns one JSON object into heartbeat timings, starting from the defaults of HeartbeatOptions and
 * overwriting those whose members are present. The first unknown key or unsuitable value ends the
 * call with an error, so the caller gets no half-filled options.
 */
#include "mdns/heartbeat_options.h"

#include <nlohmann/json.hpp>

namespace morvid::mdns {

Result<HeartbeatOptions> heartbeat_options_from_json(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("heartbeat options are not a JSON object");
  HeartbeatOptions o;
  for (const auto& [key, value] : doc.items()) {
    // Runs before the key is compared, so an unknown key holding a text reports the type error. 0
    // passes; -5 and 1.5 do not.
    if (!value.is_number_unsigned()) return make_error("heartbeat option " + key + " is not a non-negative integer");
    const std::uint64_t n = value.get<std::uint64_t>();
    const std::chrono::milliseconds ms(static_cast<std::int64_t>(n));
    if (key == "periodMs") {
      o.period = ms;
    } else if (key == "windowMs") {
      o.collect.udp_window = ms;
      o.collect.mdns.window = ms;
    } else if (key == "ladderSpacingMs") {
      o.probes.ladder_spacing = ms;
    } else if (key == "connectTimeoutMs") {
      o.probes.connect_timeout = ms;
      o.collect.probes.connect_timeout = ms;
    } else if (key == "burstGapMs") {
      o.answer_burst.gap = ms;
    } else if (key == "burstCount") {
      o.answer_burst.count = static_cast<unsigned>(n);
    } else if (key == "answerCooldownSeconds") {
      o.answer_burst_cooldown_seconds = n;
    } else {
      return make_error("unknown heartbeat option " + key);
    }
  }
  return o;
}

}  // namespace morvid::mdns
