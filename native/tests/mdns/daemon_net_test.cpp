// Our mDNS responder and browser on the namespace's LAN: publication and resolution, updates,
// goodbyes, per-sender records for hubs that share one name, one-shot queries, and bad packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mdns/mdns_daemon.h"
#include "net_fixture.h"

namespace morvid::mdns {
namespace {

using namespace std::chrono_literals;
using namespace mdns_test;

constexpr std::string_view kType = "_morvid._tcp.local.";

ServiceInfo hub_info(std::vector<std::pair<std::string, std::string>> txt, std::uint16_t port = 4242) {
  auto info = ServiceInfo::create(kType, "morvid-hub", "morvid-hub._morvid._tcp.local.", kHostIp, port, txt);
  EXPECT_TRUE(info) << info.error();
  return *info;
}

// The next resolved service within the timeout.
std::optional<ResolvedService> next_resolved(BrowseReceiver& r, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  BrowseEvent e;
  while (std::chrono::steady_clock::now() < deadline) {
    if (r.recv_timeout(100ms, e) == RecvStatus::Event && e.kind == BrowseEventKind::ServiceResolved) return e.service;
  }
  return std::nullopt;
}

std::optional<BrowseEvent> next_of(BrowseReceiver& r, BrowseEventKind kind, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  BrowseEvent e;
  while (std::chrono::steady_clock::now() < deadline) {
    if (r.recv_timeout(100ms, e) == RecvStatus::Event && e.kind == kind) return e;
  }
  return std::nullopt;
}

TEST(MdnsDaemon, PublishedServiceResolvesWithItsRecords) {
  auto responder = Daemon::create();
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}, {"v", "1"}, {"deviceId", ""}})));
  auto browser = Daemon::create();
  ASSERT_TRUE(browser);
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events);
  auto s = next_resolved(**events);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fullname, "morvid-hub._morvid._tcp.local.");
  EXPECT_EQ(s->host_name, "morvid-hub._morvid._tcp.local.");
  EXPECT_EQ(s->port, 4242);
  EXPECT_EQ(s->ipv4, std::vector<Ipv4>{ip(kHostIp)});
  EXPECT_EQ(s->txt, (std::vector<TxtProperty>{{"clinicId", "mv-1"}, {"v", "1"}, {"deviceId", ""}}));
  EXPECT_EQ(s->sender, ip(kHostIp));

  // A re-registration under the same name replaces the record; browsers see the change.
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}, {"v", "2"}})));
  auto updated = next_resolved(**events);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->txt, (std::vector<TxtProperty>{{"clinicId", "mv-1"}, {"v", "2"}}));

  // The goodbye withdraws it.
  ASSERT_TRUE((*responder)->unregister("morvid-hub._morvid._tcp.local."));
  auto removed = next_of(**events, BrowseEventKind::ServiceRemoved);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->fullname, "morvid-hub._morvid._tcp.local.");

  // Shutting down ends the stream.
  (*browser)->shutdown();
  BrowseEvent e;
  RecvStatus status = RecvStatus::Timeout;
  for (int i = 0; i < 50 && status != RecvStatus::Ended; ++i) status = (*events)->recv_timeout(100ms, e);
  EXPECT_EQ(status, RecvStatus::Ended);
  EXPECT_FALSE((*browser)->register_service(hub_info({})));
}

TEST(MdnsDaemon, HubsSharingOneNameStayApartBySender) {
  auto browser = Daemon::create();
  ASSERT_TRUE(browser);
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events);
  ASSERT_TRUE(next_of(**events, BrowseEventKind::SearchStarted));  // the browse listens
  send_mdns_from(kPeerIp, hub_response(kPeerIp, 4242, {"deviceId=dev-2"}));
  send_mdns_from(kPeer2Ip, hub_response(kPeer2Ip, 4242, {"deviceId=dev-3"}));
  std::map<std::string, ResolvedService> by_device;
  for (int i = 0; i < 2; ++i) {
    auto s = next_resolved(**events);
    ASSERT_TRUE(s);
    by_device[s->txt.at(0).value.value()] = *s;
  }
  EXPECT_EQ(by_device["dev-2"].ipv4, std::vector<Ipv4>{ip(kPeerIp)});
  EXPECT_EQ(by_device["dev-2"].sender, ip(kPeerIp));
  EXPECT_EQ(by_device["dev-3"].ipv4, std::vector<Ipv4>{ip(kPeer2Ip)});
  // A goodbye from one sender removes only that sender's service.
  auto goodbye = hub_response(kPeerIp, 4242, {"deviceId=dev-2"});
  for (auto& r : goodbye.answers) r.ttl = 0;
  for (auto& r : goodbye.additionals) r.ttl = 0;
  send_mdns_from(kPeerIp, goodbye);
  ASSERT_TRUE(next_of(**events, BrowseEventKind::ServiceRemoved));
  send_mdns_from(kPeer2Ip, hub_response(kPeer2Ip, 4242, {"deviceId=dev-3", "v=2"}));
  auto still = next_resolved(**events);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->ipv4, std::vector<Ipv4>{ip(kPeer2Ip)});
}

TEST(MdnsDaemon, OneShotQueriesGetAUnicastAnswer) {
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}})));
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  auto from = sockaddr_of(kPeerIp, 0);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  dns::Message q;
  q.id = 0x4d56;
  q.questions.push_back(dns::Question{*dns::Name::parse(kType), dns::kTypePtr, dns::kClassIn, false});
  const auto bytes = dns::serialize_message(q);
  auto to = sockaddr_of("224.0.0.251", 5353);
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(if_nametoindex("lan0"));
  ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  timeval tv{0, 200000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t buffer[9000];
  // Asked again until the publication is up (its registration is handed to the responder's thread).
  ssize_t n = -1;
  for (int tries = 0; tries < 50 && n <= 0; ++tries) {
    ::sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    n = ::recv(s.fd, buffer, sizeof buffer, 0);
  }
  ASSERT_GT(n, 0);
  auto reply = dns::parse_message(std::span(buffer, static_cast<std::size_t>(n)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, 0x4d56);
  ASSERT_EQ(reply->questions.size(), 1u);
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(reply->answers[0].type, dns::kTypePtr);
  for (const auto& r : reply->answers) EXPECT_LE(r.ttl, 10u);
  for (const auto& r : reply->additionals) {
    EXPECT_LE(r.ttl, 10u);
    EXPECT_FALSE(r.cache_flush);
  }
}

// A one-shot query sent straight to the host's address (not the group) from source; the answer
// that comes back to the querier's own port within the timeout, if any.
class OneShotQuerier {
 public:
  explicit OneShotQuerier(const char* source) : s_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    auto from = sockaddr_of(source, 0);
    EXPECT_EQ(::bind(s_.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  }
  void send(std::uint16_t id) {
    dns::Message q;
    q.id = id;
    q.questions.push_back(dns::Question{*dns::Name::parse(kType), dns::kTypePtr, dns::kClassIn, false});
    const auto bytes = dns::serialize_message(q);
    auto to = sockaddr_of(kHostIp, 5353);
    ::sendto(s_.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The ids of the answers that arrive within the timeout.
  std::vector<std::uint16_t> answers(std::chrono::milliseconds timeout) {
    std::vector<std::uint16_t> ids;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buffer[9000];
    while (std::chrono::steady_clock::now() < until) {
      timeval tv{0, 50000};
      ::setsockopt(s_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = ::recv(s_.fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      auto m = dns::parse_message(std::span(buffer, static_cast<std::size_t>(n)));
      if (m && m->is_response() && !m->answers.empty()) ids.push_back(m->id);
    }
    return ids;
  }

 private:
  Fd s_;
};

TEST(MdnsDaemon, UnicastQueriesReachThePublicationWhileABrowseRuns) {
  // A browse instance beside the publication, as the heartbeat's collection makes one every
  // pass: both share the process's one socket, so every unicast query reaches the publisher.
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}})));
  auto browser = Daemon::create();
  ASSERT_TRUE(browser);
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events);
  // The browse hears the publication through the same socket: both are up.
  ASSERT_TRUE(next_resolved(**events));
  OneShotQuerier querier(kPeerIp);
  // Paced below the per-source answer rate; an answer that a loaded machine sends late still
  // counts, whenever it arrives before the deadline.
  std::set<std::uint16_t> answered;
  auto take = [&](const std::vector<std::uint16_t>& ids) {
    for (std::uint16_t id : ids) {
      if (id >= 1 && id <= 20) answered.insert(id);
    }
  };
  for (std::uint16_t i = 1; i <= 20; ++i) {
    querier.send(i);
    take(querier.answers(150ms));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answered.size() < 20 && std::chrono::steady_clock::now() < deadline) take(querier.answers(100ms));
  EXPECT_EQ(answered.size(), 20u);
}

TEST(MdnsDaemon, UnicastAnswersPerSourceAreBounded) {
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}})));
  // Up once a query of a third source is answered.
  OneShotQuerier warm_up(kHostIp);
  bool up = false;
  for (std::uint16_t i = 1; i <= 20 && !up; ++i) {
    warm_up.send(i);
    up = !warm_up.answers(100ms).empty();
  }
  ASSERT_TRUE(up);
  OneShotQuerier flooding(kPeerIp), other(kPeer2Ip);
  for (std::uint16_t i = 1; i <= 25; ++i) flooding.send(i);
  other.send(100);
  EXPECT_EQ(flooding.answers(400ms).size(), 10u);  // ten a second from one source
  EXPECT_EQ(other.answers(200ms), std::vector<std::uint16_t>{100});
  std::this_thread::sleep_for(700ms);  // the source's second is over
  flooding.send(200);
  EXPECT_EQ(flooding.answers(300ms), std::vector<std::uint16_t>{200});
}

TEST(MdnsDaemon, AFloodOfQueriesGetsAnAnswerASecond) {
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}})));
  std::this_thread::sleep_for(1200ms);  // past the two announcements
  // A listener on the group, as any other host's responder would be.
  Fd listener(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto any = sockaddr_of("0.0.0.0", 5353);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ip_mreqn join{};
  inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
  join.imr_ifindex = static_cast<int>(if_nametoindex("lan0"));
  ASSERT_EQ(::setsockopt(listener.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  dns::Message q;
  q.questions.push_back(dns::Question{*dns::Name::parse(kType), dns::kTypePtr, dns::kClassIn, false});
  for (int i = 0; i < 30; ++i) {
    send_mdns_from(kPeerIp, q);
    std::this_thread::sleep_for(20ms);
  }
  timeval tv{0, 200000};
  ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int answers = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::uint8_t buffer[9000];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(listener.fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    auto m = dns::parse_message(std::span(buffer, static_cast<std::size_t>(n)));
    if (m && m->is_response()) ++answers;
  }
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 3);  // about 0.6 s of queries and 1.5 s of listening: an answer a second
}

TEST(MdnsDaemon, GarbageOnThePortChangesNothing) {
  auto responder = Daemon::create();
  ASSERT_TRUE(responder);
  ASSERT_TRUE((*responder)->register_service(hub_info({{"clinicId", "mv-1"}})));
  for (const std::string& junk : {std::string("hello"), std::string(12, '\0'), std::string("\x00\x00\x84\x00\x00\x00\x00\x05", 8),
                                 std::string(9500, 'x')}) {
    send_udp(kPeerIp, "224.0.0.251", 5353, junk);
  }
  auto browser = Daemon::create();
  ASSERT_TRUE(browser);
  auto events = (*browser)->browse(kType);
  ASSERT_TRUE(events);
  EXPECT_TRUE(next_resolved(**events));
}

TEST(MdnsDaemon, ServiceInfoChecksItsParts) {
  EXPECT_FALSE(ServiceInfo::create("morvid", "i", "h.local.", kHostIp, 1, {}));
  EXPECT_FALSE(ServiceInfo::create(kType, "", "h.local.", kHostIp, 1, {}));
  EXPECT_FALSE(ServiceInfo::create(kType, "i", "h.local.", "10.0.0", 1, {}));
  EXPECT_FALSE(ServiceInfo::create(kType, "i", "h.local.", kHostIp, 1, {{"a=b", "c"}}));
  EXPECT_FALSE(ServiceInfo::create(kType, "i", "h.local.", kHostIp, 1, {{"\xC3\xA9", "c"}}));
  EXPECT_FALSE(ServiceInfo::create(kType, "i", "h.local.", kHostIp, 1, {{"", "c"}}));
  auto ok = ServiceInfo::create(kType, "i", "h.local.", kHostIp, 1, {{"k", "\xC3\xA9"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->txt_strings(), std::vector<std::string>{"k=\xC3\xA9"});
}

}  // namespace
}  // namespace morvid::mdns
