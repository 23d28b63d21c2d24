// The responder: the records of what an instance publishes, their announcements and goodbyes,
// and the answers to queries, multicast ones paced per interface and unicast ones bounded.
#include "mdns/mdns_instance.h"

#include <arpa/inet.h>

#include <cstring>

namespace morvid::mdns {

namespace {

constexpr std::uint32_t kLegacyTtl = 10;     // answers to one-shot queries (RFC 6762 §6.7)
constexpr auto kAnswerGap = std::chrono::seconds(1);

const dns::Name& services_meta_name() {
  static const dns::Name name = *dns::Name::parse("_services._dns-sd._udp.local.");
  return name;
}

}  // namespace

// The order PTR, SRV, TXT, A is fixed, because answer_query picks the records by index. scale_ttl
// is a cap, not a factor: UINT32_MAX leaves 120 and 4500 as they are, and 0 makes every TTL 0. The
// PTR takes no flush flag, since several instances can share the type's name.
std::vector<dns::Record> Daemon::Impl::records_of(const Published& p, std::uint32_t scale_ttl, bool flush) {
  const auto ttl = [&](std::uint32_t t) { return scale_ttl == 0 ? 0u : std::min(t, scale_ttl); };
  return {dns::make_ptr(p.type, p.fullname, ttl(kOtherRecordTtl)),
          dns::make_srv(p.fullname, p.info.port(), p.host, ttl(kHostRecordTtl), flush),
          dns::make_txt(p.fullname, p.info.txt_strings(), ttl(kOtherRecordTtl), flush),
          dns::make_a(p.host, p.info.address(), ttl(kHostRecordTtl), flush)};
}

dns::Message Daemon::Impl::response() {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  return m;
}

void Daemon::Impl::announce(const std::string& key) {
  auto it = services.find(key);
  // The repeat announcement comes here by key a second later; a service withdrawn meanwhile is not
  // found and nothing is sent.
  if (it == services.end()) return;
  dns::Message m = response();
  m.answers = records_of(it->second, UINT32_MAX, true);
  send_to_group(dns::serialize_message(m));
  const auto now = Clock::now();
  // An announcement counts as a multicast on each joined interface, so an answer due there within
  // the next second waits.
  for (const auto& [index, addr] : joined()) last_multicast[index] = now;
}

// Answers to multicast queries leave an interface at most once a second (RFC 6762 §6); what
// comes in meanwhile is gathered into one answer sent when the second is up. A flood of
// queries therefore costs one answer a second.
void Daemon::Impl::multicast_answer(std::vector<dns::Record> answers, std::vector<dns::Record> additionals, unsigned index) {
  PendingAnswer& p = pending[index];
  for (const dns::Record& r : answers) add_unique(p.answers, r);
  for (const dns::Record& r : additionals) add_unique(p.additionals, r);
  if (p.timer) return;  // already due
  // An interface not yet used starts from the clock's epoch, so its first answer normally goes out
  // at once. With a last send at 5.0 s, a query at 5.3 s sets the timer for 6.0 s, and one at 5.7
  // s only adds its records to that answer.
  const auto due = last_multicast[index] + kAnswerGap;
  if (due <= Clock::now()) {
    flush_answer(index);
    return;
  }
  p.timer = std::make_unique<asio::steady_timer>(io, due);
  // The handler holds the instance alive while it waits; stopped is checked too, because a wait
  // that has already expired can no longer be cancelled.
  p.timer->async_wait([self = shared_from_this(), index](boost::system::error_code ec) {
    if (!ec && !self->stopped) self->flush_answer(index);
  });
}

void Daemon::Impl::flush_answer(unsigned index) {
  // Taking the whole entry out also removes its timer, so the next answer for this interface
  // starts a new round.
  auto node = pending.extract(index);
  if (node.empty()) return;
  PendingAnswer& p = node.mapped();
  // Records gathered from several queries can overlap: an SRV added beside one query's PTR may be
  // the direct answer to another, and is then sent once, as an answer.
  std::erase_if(p.additionals, [&](const dns::Record& r) {
    return std::any_of(p.answers.begin(), p.answers.end(),
                       [&](const dns::Record& a) { return a.type == r.type && a.name == r.name; });
  });
  dns::Message m = response();
  m.answers = std::move(p.answers);
  m.additionals = std::move(p.additionals);
  if (index == 0) {
    send_to_group(dns::serialize_message(m));
  } else {
    send_to_group(dns::serialize_message(m), index);
  }
  last_multicast[index] = Clock::now();
}

void Daemon::Impl::goodbye(const Published& p) {
  dns::Message m = response();
  // TTL 0 withdraws the records; without the flush flag it applies to records with this data, not
  // to all that share the name.
  m.answers = records_of(p, 0, false);
  send_to_group(dns::serialize_message(m));
}

void Daemon::Impl::do_register(ServiceInfo info) {
  // The instance may have been shut down between the post and this call.
  if (stopped) return;
  refresh_interfaces();
  // The names are dereferenced unchecked, relying on ServiceInfo::create having checked them.
  Published p{info, *dns::Name::parse(info.service_type()), *dns::Name::parse(info.fullname()),
              *dns::Name::parse(info.host_name()), std::make_unique<asio::steady_timer>(io)};
  const std::string key = lower(info.fullname());
  services.erase(key);  // its timer is cancelled with it
  // emplace would keep an existing entry, hence the erase before it. The reference stays valid
  // because a map does not move its elements.
  auto& slot = services.emplace(key, std::move(p)).first->second;
  announce(key);
  slot.reannounce->expires_after(std::chrono::seconds(1));
  slot.reannounce->async_wait([self = shared_from_this(), key](boost::system::error_code ec) {
    if (!ec) self->announce(key);
  });
}

void Daemon::Impl::do_unregister(const std::string& fullname) {
  auto it = services.find(lower(fullname));
  if (it == services.end()) return;
  // Sent before the erase, since the goodbye is built from the entry.
  goodbye(it->second);
  services.erase(it);
}

bool Daemon::Impl::wants(const dns::Question& q, std::uint16_t type) {
  // DNS uses the same number for "any type" and "any class", so kTypeAny is compared with the
  // class as well.
  return (q.type == type || q.type == dns::kTypeAny) && (q.klass == dns::kClassIn || q.klass == dns::kTypeAny);
}

// The TTL is not compared: of two records that differ only there, the first one added stays.
void Daemon::Impl::add_unique(std::vector<dns::Record>& list, const dns::Record& rec) {
  for (const dns::Record& r : list) {
    if (r.type == rec.type && r.name == rec.name && r.data == rec.data) return;
  }
  list.push_back(rec);
}

// Collects the matching records for each question from each published service, then splits by
// source port: a query from the mDNS port gets a paced multicast answer, any other a direct
// unicast reply.
void Daemon::Impl::answer_query(const dns::Message& query, const sockaddr_in& from, unsigned arrival_index) {
  std::vector<dns::Record> answers, additionals;
  for (const dns::Question& q : query.questions) {
    for (const auto& [key, p] : services) {
      const auto recs = records_of(p, UINT32_MAX, true);  // ptr, srv, txt, a
      if (q.name == p.type && wants(q, dns::kTypePtr)) {
        add_unique(answers, recs[0]);
        add_unique(additionals, recs[1]);
        add_unique(additionals, recs[2]);
        add_unique(additionals, recs[3]);
      }
      if (q.name == services_meta_name() && wants(q, dns::kTypePtr)) {
        // Names the service type, not the instance, so two services of one type give a single
        // record.
        add_unique(answers, dns::make_ptr(services_meta_name(), p.type, kOtherRecordTtl));
      }
      if (q.name == p.fullname) {
        if (wants(q, dns::kTypeSrv)) {
          add_unique(answers, recs[1]);
          add_unique(additionals, recs[3]);
        }
        if (wants(q, dns::kTypeTxt)) add_unique(answers, recs[2]);
      }
      if (q.name == p.host && wants(q, dns::kTypeA)) add_unique(answers, recs[3]);
    }
  }
  // A query for nothing published here gets silence, not a negative reply.
  if (answers.empty()) return;
  std::erase_if(additionals, [&](const dns::Record& r) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const dns::Record& a) { return a.type == r.type && a.name == r.name; });
  });
  dns::Message m = response();
  const bool legacy = ntohs(from.sin_port) != kMdnsPort;
  if (legacy) {
    // A one-shot resolver: answered to its own address and port, like a unicast DNS reply.
    m.id = query.id;
    m.questions = query.questions;
    // The copies are changed, not the published records: lifetimes of 4500 and 120 both become 10.
    for (auto* list : {&answers, &additionals}) {
      for (dns::Record& r : *list) {
        r.ttl = std::min(r.ttl, kLegacyTtl);
        r.cache_flush = false;
      }
    }
  }
  if (!legacy) {
    // A packet from an interface that is not joined is answered under index 0, which sends to the
    // group without naming an interface.
    const bool known =
        std::any_of(joined().begin(), joined().end(), [&](const auto& j) { return j.first == arrival_index; });
    multicast_answer(std::move(answers), std::move(additionals), known ? arrival_index : 0);
    return;
  }
  Ipv4 source{};
  // s_addr is in network byte order, so copying its bytes gives the address parts in written
  // order.
  std::memcpy(source.data(), &from.sin_addr.s_addr, 4);
  // Asked only once there is something to send, so unanswerable queries use up no quota; the
  // eleventh reply to one source within its one-second window is dropped.
  if (!unicast_quota.admit(source, Clock::now())) return;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  send_unicast(dns::serialize_message(m), from);
}

}  // namespace morvid::mdns
