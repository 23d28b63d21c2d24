#include "mdns/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/json_utf8.h"

namespace morvid::mdns {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

// One U+FFFD for each maximal ill-formed subpart, as the WHATWG decoder counts them.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = json::next_utf8_sequence(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  std::string_view name(buf, std::strlen(buf));
  // The DNS host name is the first label; a domain part is not part of the computer's name.
  if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return lossy_utf8(name);
}

}  // namespace morvid::mdns
