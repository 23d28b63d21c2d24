// The browser: the queries of a browse (the type, with a growing interval; what a sender left
// out), what each sender has answered, kept bounded, and the events of services found, resolved
// and removed.
#include "mdns/mdns_instance.h"

namespace morvid::mdns {

namespace {

// The shortest pause between two follow-up queries about one instance of one sender, so incomplete
// answers do not draw a query with each packet.
constexpr auto kFollowUpGap = std::chrono::seconds(1);
constexpr auto kMaxQueryInterval = std::chrono::seconds(60);
// Bounds on what network input can make one browse hold. The name limit applies to each of a
// sender's maps separately, so 64 pointers and 64 SRV owners fit side by side.
constexpr std::size_t kMaxSenders = 256;
constexpr std::size_t kMaxNamesPerSender = 64;
constexpr std::size_t kMaxAddressesPerName = 16;

// DNS names match without regard to case, so maps are keyed by the lower-case text, while the
// stored pointer keeps the sender's spelling for the events.
std::string key_of(const dns::Name& n) { return lower(n.text()); }

Clock::time_point expiry(std::uint32_t ttl) { return Clock::now() + std::chrono::seconds(ttl); }

// Applies one address record to a set: a TTL of 0 withdraws the address, a known address gets a
// new expiry, and a new one is added while there is room. With 16 held, a seventeenth is dropped
// but the 16 can still be renewed.
template <class T>
void put_address(std::vector<Timed<T>>& set, const T& addr, std::uint32_t ttl) {
  auto it = std::find_if(set.begin(), set.end(), [&](const Timed<T>& t) { return t.value == addr; });
  if (ttl == 0) {
    if (it != set.end()) set.erase(it);
    return;
  }
  if (it != set.end()) {
    it->expires = expiry(ttl);
  } else if (set.size() < kMaxAddressesPerName) {
    set.push_back({addr, expiry(ttl)});
  }
}

// Expired addresses are filtered out here, not erased, so a later record can renew them in place.
template <class T>
std::vector<T> live(const std::vector<Timed<T>>& set, Clock::time_point now) {
  std::vector<T> out;
  for (const auto& t : set) {
    if (t.expires > now) out.push_back(t.value);
  }
  return out;
}

}  // namespace

void Daemon::Impl::query_type(const Browse& b) {
  dns::Message m;
  m.questions.push_back(dns::Question{b.type, dns::kTypePtr, dns::kClassIn, false});
  send_to_group(dns::serialize_message(m));
}

// The host is known once an SRV record has arrived. Without one, this round asks for SRV and TXT,
// and the address question has to wait for a later round.
void Daemon::Impl::query_missing(const dns::Name& instance, const std::optional<dns::Name>& host) {
  dns::Message m;
  m.questions.push_back(dns::Question{instance, dns::kTypeSrv, dns::kClassIn, false});
  m.questions.push_back(dns::Question{instance, dns::kTypeTxt, dns::kClassIn, false});
  if (host) m.questions.push_back(dns::Question{*host, dns::kTypeA, dns::kClassIn, false});
  send_to_group(dns::serialize_message(m));
}

// Plans the next query; the caller sends the current one. The stored interval doubles after each
// arming up to 60 s, so a start at 1 s would give waits of 1, 2, 4, 8, 16, 32, 60 and 60 s.
void Daemon::Impl::schedule_query(const std::shared_ptr<Browse>& b) {
  b->timer->expires_after(b->interval);
  b->interval = std::min<Clock::duration>(b->interval * 2, kMaxQueryInterval);
  // The handler keeps the instance alive but holds the browse weakly: once the browse is gone, the
  // lock fails and the chain of queries ends.
  b->timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Browse>(b)](boost::system::error_code ec) {
    auto browse = weak.lock();
    if (ec || !browse || self->stopped) return;
    self->refresh_interfaces();
    self->expire(*browse);
    self->query_type(*browse);
    self->schedule_query(browse);
  });
}

// Reports pointers past their expiry as removed, for each sender. Other expired records stay in
// the cache, where resolve passes over them.
void Daemon::Impl::expire(Browse& b) {
  const auto now = Clock::now();
  for (auto& [sender, cache] : b.senders) {
    for (auto it = cache.ptrs.begin(); it != cache.ptrs.end();) {
      if (it->second.expires <= now) {
        b.shared->push(BrowseEvent{BrowseEventKind::ServiceRemoved, b.type_text, it->second.value, {}});
        // Forgetting the last report matters when the instance returns unchanged: resolve would
        // otherwise find it equal and stay silent.
        cache.emitted.erase(it->first);
        it = cache.ptrs.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A browse that arrives after the stop has its stream ended at once, so its reader is not left
// waiting. Otherwise SearchStarted is pushed before the first query and so precedes whatever that
// query brings in.
void Daemon::Impl::do_browse(std::shared_ptr<Browse> b) {
  if (stopped) {
    b->shared->end();
    return;
  }
  refresh_interfaces();
  browses.push_back(b);
  b->shared->push(BrowseEvent{BrowseEventKind::SearchStarted, b->type_text, {}, {}});
  query_type(*b);
  schedule_query(b);
}

void Daemon::Impl::take_response(const dns::Message& m, const Ipv4& sender) {
  for (const auto& b : browses) take_response(*b, m, sender);
}

// Folds one packet into the cache of its sender and resolves once at the end, because the records
// of a service may come in any order across both sections. Caching by sender keeps two hosts that
// announce the same instance name from overwriting each other.
void Daemon::Impl::take_response(Browse& b, const dns::Message& m, const Ipv4& sender) {
  // What one browse keeps of outside input is bounded: so many senders, so many names each.
  if (!b.senders.count(sender) && b.senders.size() >= kMaxSenders) return;
  SenderCache& c = b.senders[sender];
  // A name already held passes even at the limit, so a full map still takes refreshes; with 64
  // names stored, a new 65th is refused.
  const auto room = [](const auto& map, const std::string& key) {
    return map.count(key) != 0 || map.size() < kMaxNamesPerSender;
  };
  std::vector<std::string> flushed_a, flushed_aaaa;
  bool touched = false;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const dns::Record& rec : *section) {
      const std::string owner = key_of(rec.name);
      switch (rec.type) {
        case dns::kTypePtr: {
          if (!(rec.name == b.type)) break;
          const auto& instance = std::get<dns::Name>(rec.data);
          const std::string key = key_of(instance);
          touched = true;
          if (rec.ttl == 0) {
            // A goodbye for an instance that is not held erases nothing and so produces no event.
            if (c.ptrs.erase(key)) {
              c.emitted.erase(key);
              b.shared->push(BrowseEvent{BrowseEventKind::ServiceRemoved, b.type_text, instance.text(), {}});
            }
          } else {
            // Determined before the store below, which makes the key present. A refresh renews the
            // expiry without a second ServiceFound.
            const bool is_new = !c.ptrs.count(key);
            if (is_new && !room(c.ptrs, key)) break;
            c.ptrs[key] = {instance.text(), expiry(rec.ttl)};
            if (is_new) b.shared->push(BrowseEvent{BrowseEventKind::ServiceFound, b.type_text, instance.text(), {}});
          }
          break;
        }
        case dns::kTypeSrv:
          touched = true;
          if (rec.ttl == 0) {
            c.srv.erase(owner);
          } else if (room(c.srv, owner)) {
            c.srv[owner] = {std::get<dns::Srv>(rec.data), expiry(rec.ttl)};
          }
          break;
        case dns::kTypeTxt:
          touched = true;
          if (rec.ttl == 0) {
            c.txt.erase(owner);
          } else if (room(c.txt, owner)) {
            c.txt[owner] = {std::get<std::vector<std::string>>(rec.data), expiry(rec.ttl)};
          }
          break;
        case dns::kTypeA: {
          touched = true;
          if (!room(c.a, owner)) break;
          auto& set = c.a[owner];
          if (rec.cache_flush && rec.ttl != 0 &&
              std::find(flushed_a.begin(), flushed_a.end(), owner) == flushed_a.end()) {
            set.clear();  // this packet's set replaces what the sender said before
            flushed_a.push_back(owner);
          }
          put_address(set, std::get<std::array<std::uint8_t, 4>>(rec.data), rec.ttl);
          break;
        }
        case dns::kTypeAaaa: {
          touched = true;
          if (!room(c.aaaa, owner)) break;
          auto& set = c.aaaa[owner];
          if (rec.cache_flush && rec.ttl != 0 &&
              std::find(flushed_aaaa.begin(), flushed_aaaa.end(), owner) == flushed_aaaa.end()) {
            set.clear();
            flushed_aaaa.push_back(owner);
          }
          put_address(set, std::get<std::array<std::uint8_t, 16>>(rec.data), rec.ttl);
          break;
        }
        default: break;
      }
    }
  }
  if (touched) resolve(b, c, sender);
}

// Joins the cached records: the pointer's key finds SRV and TXT, and the SRV target, a different
// name, finds the addresses. A service is reported when SRV, TXT and at least one address are
// unexpired; otherwise the missing records are asked for.
void Daemon::Impl::resolve(Browse& b, SenderCache& c, const Ipv4& sender) {
  const auto now = Clock::now();
  for (const auto& [key, ptr] : c.ptrs) {
    if (ptr.expires <= now) continue;
    auto srv = c.srv.find(key);
    auto txt = c.txt.find(key);
    const bool have_srv = srv != c.srv.end() && srv->second.expires > now;
    const bool have_txt = txt != c.txt.end() && txt->second.expires > now;
    ResolvedService s;
    if (have_srv) {
      const std::string host_key = key_of(srv->second.value.target);
      if (auto a = c.a.find(host_key); a != c.a.end()) s.ipv4 = live(a->second, now);
      if (auto a6 = c.aaaa.find(host_key); a6 != c.aaaa.end()) s.ipv6 = live(a6->second, now);
    }
    if (!have_srv || !have_txt || (s.ipv4.empty() && s.ipv6.empty())) {
      auto& last = c.last_follow_up[key];
      if (now - last >= kFollowUpGap) {
        // Set before the name is parsed, so a name that does not parse waits out the gap as well.
        last = now;
        auto instance = dns::Name::parse(ptr.value);
        if (instance) {
          query_missing(*instance,
                        have_srv ? std::optional<dns::Name>(srv->second.value.target) : std::nullopt);
        }
      }
      continue;
    }
    s.fullname = ptr.value;
    s.host_name = srv->second.value.target.text();
    s.port = srv->second.value.port;
    s.txt = parse_txt_strings(txt->second.value);
    s.sender = sender;
    auto emitted = c.emitted.find(key);
    // A service equal to the last one reported is passed over; a differing one is sent again and
    // becomes the new reference.
    if (emitted != c.emitted.end() && emitted->second == s) continue;
    c.emitted[key] = s;
    b.shared->push(BrowseEvent{BrowseEventKind::ServiceResolved, b.type_text, s.fullname, s});
  }
}

}  // namespace morvid::mdns
