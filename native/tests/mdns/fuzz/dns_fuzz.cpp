// libFuzzer harness of the DNS codec: any bytes either parse or are refused (never a read outside
// the packet, a loop or a crash), and a parsed message written again reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mdns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvid::mdns::dns;
  auto parsed = parse_message(std::span(data, size));
  if (parsed) {
    const auto written = serialize_message(*parsed);
    auto again = parse_message(written);
    if (!again) {
      // The writer compresses harder than the input may have: a message of many names can come
      // out needing more pointers than a reader follows in one packet. Anything else is a fault.
      if (again.error().find("too many compression pointers") == std::string::npos) std::abort();
    } else if (serialize_message(*again) != written) {
      std::abort();
    }
    for (const Record& r : parsed->answers) (void)r.name.text();
  }
  // The text form of names is outside input too (service types and host names).
  if (auto name = Name::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto back = Name::parse(name->text());
    if (!back || !(*back == *name)) std::abort();
  }
  return 0;
}
