// The discovery record (MdnsState), registered at start-up behind one lock.
#pragma once

namespace morvid::mdns {

struct MdnsState {};

inline MdnsState new_mdns_state() { return MdnsState{}; }

}  // namespace morvid::mdns
