#include "mdns/mdns_daemon.h"

#include <fcntl.h>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/log_rate_limit.h"
#include "mdns/dns_message.h"
#include "mdns/net_interfaces.h"

namespace morvid::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacketBuffer = 9000;  // the largest mDNS message (RFC 6762 §17)
constexpr std::uint32_t kLegacyTtl = 10;     // answers to one-shot queries (RFC 6762 §6.7)
constexpr auto kFollowUpGap = std::chrono::seconds(1);
constexpr auto kMaxQueryInterval = std::chrono::seconds(60);
constexpr auto kAnswerGap = std::chrono::seconds(1);
constexpr std::size_t kMaxSenders = 256;
constexpr std::size_t kMaxNamesPerSender = 64;
constexpr std::size_t kMaxAddressesPerName = 16;

void lib_warn(const std::string& text) { log::warn(log::kMdnsLibraryTarget, text); }

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string key_of(const dns::Name& n) { return lower(n.text()); }

bool ascii_equal_ci(std::string_view a, std::string_view b) { return lower(std::string(a)) == lower(std::string(b)); }

const dns::Name& services_meta_name() {
  static const dns::Name name = *dns::Name::parse("_services._dns-sd._udp.local.");
  return name;
}

template <class T>
struct Timed {
  T value;
  Clock::time_point expires;
};

Clock::time_point expiry(std::uint32_t ttl) { return Clock::now() + std::chrono::seconds(ttl); }

// What one sender has told us, by record owner (lower-cased name text).
struct SenderCache {
  std::map<std::string, Timed<std::string>> ptrs;  // instance key -> instance name text
  std::map<std::string, Timed<dns::Srv>> srv;
  std::map<std::string, Timed<std::vector<std::string>>> txt;
  std::map<std::string, std::vector<Timed<Ipv4>>> a;
  std::map<std::string, std::vector<Timed<std::array<std::uint8_t, 16>>>> aaaa;
  std::map<std::string, ResolvedService> emitted;
  std::map<std::string, Clock::time_point> last_follow_up;
};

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

template <class T>
std::vector<T> live(const std::vector<Timed<T>>& set, Clock::time_point now) {
  std::vector<T> out;
  for (const auto& t : set) {
    if (t.expires > now) out.push_back(t.value);
  }
  return out;
}

}  // namespace

const TxtProperty* find_txt(const std::vector<TxtProperty>& txt, std::string_view key) {
  for (const TxtProperty& p : txt) {
    if (ascii_equal_ci(p.key, key)) return &p;
  }
  return nullptr;
}

std::vector<TxtProperty> parse_txt_strings(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> out;
  for (const std::string& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.push_back({s, std::nullopt});
    } else {
      out.push_back({s.substr(0, eq), s.substr(eq + 1)});
    }
  }
  return out;
}

Result<ServiceInfo> ServiceInfo::create(std::string_view service_type, std::string_view instance,
                                        std::string_view host_name, std::string_view address, std::uint16_t port,
                                        const std::vector<std::pair<std::string, std::string>>& txt) {
  auto type = dns::Name::parse(service_type);
  if (!type || type->labels.size() < 3 || !ascii_equal_ci(type->labels.back(), "local")) {
    return make_error("invalid service type '" + std::string(service_type) + "'");
  }
  if (instance.empty() || instance.size() > dns::kMaxLabel) {
    return make_error("invalid instance name '" + std::string(instance) + "'");
  }
  dns::Name full = *type;
  full.labels.insert(full.labels.begin(), std::string(instance));
  if (full.wire_length() > dns::kMaxNameWire) return make_error("service name too long");
  auto host = dns::Name::parse(host_name);
  if (!host || host->labels.empty()) return make_error("invalid host name '" + std::string(host_name) + "'");
  const auto addr = parse_strict_ipv4(address);
  if (!addr) return make_error("invalid address '" + std::string(address) + "'");
  ServiceInfo info;
  for (const auto& [key, value] : txt) {
    if (key.empty()) return make_error("empty TXT key");
    for (char c : key) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7E) return make_error("TXT key '" + key + "' is not printable ASCII");
      if (c == '=') return make_error("TXT key '" + key + "' contains '='");
    }
    std::string entry = key + "=" + value;
    if (entry.size() > 255) return make_error("TXT property '" + key + "' longer than 255 bytes");
    info.txt_.push_back(std::move(entry));
  }
  info.type_ = type->text();
  info.fullname_ = full.text();
  info.host_ = host->text();
  info.address_ = *addr;
  info.port_ = port;
  return info;
}

struct BrowseReceiver::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<BrowseEvent> queue;
  bool ended = false;

  void push(BrowseEvent e) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      queue.push_back(std::move(e));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    cv.notify_all();
  }
};

RecvStatus BrowseReceiver::recv_timeout(std::chrono::milliseconds timeout, BrowseEvent& out) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->ended; });
  if (!shared_->queue.empty()) {
    out = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return RecvStatus::Event;
  }
  return shared_->ended ? RecvStatus::Ended : RecvStatus::Timeout;
}

// The one mDNS socket of the process, 0.0.0.0:5353 joined to the group on every LAN interface,
// with the thread that serves it. Every responder and browser instance of the process shares it:
// Linux hands each unicast datagram to only one of several sockets bound to one port, so a
// browse's socket beside the publication's would swallow the one-shot queries meant for the
// publication. Each datagram is read once and given to every instance.
//
// Packets are taken only from the local link (RFC 6762 section 11): a query from beyond a router
// must not learn the clinic's hub, and nobody off the link may plant records in a browse.
struct Transport {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  udp::socket socket{io};
  std::thread thread;
  // Touched only on the transport's thread:
  std::vector<std::pair<unsigned, Ipv4>> joined;
  std::vector<std::weak_ptr<Daemon::Impl>> members;
  std::vector<InterfaceEntry> links;
  Clock::time_point links_read{};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacketBuffer);
  log::LineRateLimiter off_link_lines{{std::chrono::seconds(10), 1, 4},
                                      [](std::string_view, std::uint64_t n, std::chrono::milliseconds) {
                                        lib_warn("mDNS: " + std::to_string(n) +
                                                 " more packet(s) from off-link sources ignored in 10 s");
                                      }};

  // The process's transport, made on first use and shut when its last user lets go.
  static Result<std::shared_ptr<Transport>> acquire();
  ~Transport();

  Status open();
  void start();
  const std::vector<InterfaceEntry>& local_links(bool force = false);
  void refresh_interfaces();
  void send_to_group(const std::vector<std::uint8_t>& bytes, std::optional<unsigned> only_index = std::nullopt);
  void send_unicast(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to);
  void start_receive();
  void drain();
  void attach(std::weak_ptr<Daemon::Impl> member);
  void detach(const Daemon::Impl* member);
};

// Unicast answers to one-shot queries are bounded per source and for all sources together, so
// the responder cannot be used to reflect traffic at a third host of the link.
class AnswerQuota {
 public:
  bool admit(const Ipv4& source, Clock::time_point now) {
    if (!take(total_, now, kAllSources)) return false;
    auto it = per_source_.find(source);
    if (it == per_source_.end()) {
      if (per_source_.size() >= kMaxSources) {
        std::erase_if(per_source_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
        if (per_source_.size() >= kMaxSources) return false;
      }
      it = per_source_.emplace(source, Window{now, 0}).first;
    }
    return take(it->second, now, kPerSource);
  }

 private:
  struct Window {
    Clock::time_point start;
    unsigned used = 0;
  };
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr unsigned kPerSource = 10;
  static constexpr unsigned kAllSources = 100;
  static constexpr std::size_t kMaxSources = 256;

  static bool take(Window& w, Clock::time_point now, unsigned limit) {
    if (now - w.start >= kWindow) w = Window{now, 0};
    if (w.used >= limit) return false;
    ++w.used;
    return true;
  }

  Window total_{};
  std::map<Ipv4, Window> per_source_;
};

struct Daemon::Impl : std::enable_shared_from_this<Impl> {
  struct Published {
    ServiceInfo info;
    dns::Name type, fullname, host;
    std::unique_ptr<asio::steady_timer> reannounce;
  };
  struct Browse {
    dns::Name type;
    std::string type_text;
    std::shared_ptr<BrowseReceiver::Shared> shared;
    std::map<Ipv4, SenderCache> senders;
    std::unique_ptr<asio::steady_timer> timer;
    Clock::duration interval = std::chrono::seconds(1);
  };

  explicit Impl(Transport& t) : transport(t), io(t.io) {}

  Transport& transport;  // outlives every instance: it is shut only after its thread has ended
  asio::io_context& io;
  std::atomic<bool> stopped{false};
  // Touched only on the transport's thread:
  std::map<std::string, Published> services;
  std::vector<std::shared_ptr<Browse>> browses;
  struct PendingAnswer {
    std::vector<dns::Record> answers, additionals;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<unsigned, PendingAnswer> pending;  // by interface index, 0 for every interface
  std::map<unsigned, Clock::time_point> last_multicast;
  AnswerQuota unicast_quota;

  void refresh_interfaces() { transport.refresh_interfaces(); }
  const std::vector<std::pair<unsigned, Ipv4>>& joined() const { return transport.joined; }
  void send_to_group(const std::vector<std::uint8_t>& bytes, std::optional<unsigned> only_index = std::nullopt) {
    transport.send_to_group(bytes, only_index);
  }
  void send_unicast(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) { transport.send_unicast(bytes, to); }

  // ---- responder ----

  static std::vector<dns::Record> records_of(const Published& p, std::uint32_t scale_ttl, bool flush) {
    const auto ttl = [&](std::uint32_t t) { return scale_ttl == 0 ? 0u : std::min(t, scale_ttl); };
    return {dns::make_ptr(p.type, p.fullname, ttl(kOtherRecordTtl)),
            dns::make_srv(p.fullname, p.info.port(), p.host, ttl(kHostRecordTtl), flush),
            dns::make_txt(p.fullname, p.info.txt_strings(), ttl(kOtherRecordTtl), flush),
            dns::make_a(p.host, p.info.address(), ttl(kHostRecordTtl), flush)};
  }

  static dns::Message response() {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    return m;
  }

  void announce(const std::string& key) {
    auto it = services.find(key);
    if (it == services.end()) return;
    dns::Message m = response();
    m.answers = records_of(it->second, UINT32_MAX, true);
    send_to_group(dns::serialize_message(m));
    const auto now = Clock::now();
    for (const auto& [index, addr] : joined()) last_multicast[index] = now;
  }

  // Answers to multicast queries leave an interface at most once a second (RFC 6762 §6); what
  // comes in meanwhile is gathered into one answer sent when the second is up. A flood of
  // queries therefore costs one answer a second.
  void multicast_answer(std::vector<dns::Record> answers, std::vector<dns::Record> additionals, unsigned index) {
    PendingAnswer& p = pending[index];
    for (const dns::Record& r : answers) add_unique(p.answers, r);
    for (const dns::Record& r : additionals) add_unique(p.additionals, r);
    if (p.timer) return;  // already due
    const auto due = last_multicast[index] + kAnswerGap;
    if (due <= Clock::now()) {
      flush_answer(index);
      return;
    }
    p.timer = std::make_unique<asio::steady_timer>(io, due);
    p.timer->async_wait([self = shared_from_this(), index](boost::system::error_code ec) {
      if (!ec && !self->stopped) self->flush_answer(index);
    });
  }

  void flush_answer(unsigned index) {
    auto node = pending.extract(index);
    if (node.empty()) return;
    PendingAnswer& p = node.mapped();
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

  void goodbye(const Published& p) {
    dns::Message m = response();
    m.answers = records_of(p, 0, false);
    send_to_group(dns::serialize_message(m));
  }

  void do_register(ServiceInfo info) {
    if (stopped) return;
    refresh_interfaces();
    Published p{info, *dns::Name::parse(info.service_type()), *dns::Name::parse(info.fullname()),
                *dns::Name::parse(info.host_name()), std::make_unique<asio::steady_timer>(io)};
    const std::string key = lower(info.fullname());
    services.erase(key);  // its timer is cancelled with it
    auto& slot = services.emplace(key, std::move(p)).first->second;
    announce(key);
    slot.reannounce->expires_after(std::chrono::seconds(1));
    slot.reannounce->async_wait([self = shared_from_this(), key](boost::system::error_code ec) {
      if (!ec) self->announce(key);
    });
  }

  void do_unregister(const std::string& fullname) {
    auto it = services.find(lower(fullname));
    if (it == services.end()) return;
    goodbye(it->second);
    services.erase(it);
  }

  static bool wants(const dns::Question& q, std::uint16_t type) {
    return (q.type == type || q.type == dns::kTypeAny) && (q.klass == dns::kClassIn || q.klass == dns::kTypeAny);
  }

  static void add_unique(std::vector<dns::Record>& list, const dns::Record& rec) {
    for (const dns::Record& r : list) {
      if (r.type == rec.type && r.name == rec.name && r.data == rec.data) return;
    }
    list.push_back(rec);
  }

  void answer_query(const dns::Message& query, const sockaddr_in& from, unsigned arrival_index) {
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
      for (auto* list : {&answers, &additionals}) {
        for (dns::Record& r : *list) {
          r.ttl = std::min(r.ttl, kLegacyTtl);
          r.cache_flush = false;
        }
      }
    }
    if (!legacy) {
      const bool known =
          std::any_of(joined().begin(), joined().end(), [&](const auto& j) { return j.first == arrival_index; });
      multicast_answer(std::move(answers), std::move(additionals), known ? arrival_index : 0);
      return;
    }
    Ipv4 source{};
    std::memcpy(source.data(), &from.sin_addr.s_addr, 4);
    if (!unicast_quota.admit(source, Clock::now())) return;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    send_unicast(dns::serialize_message(m), from);
  }

  // ---- browser ----

  void query_type(const Browse& b) {
    dns::Message m;
    m.questions.push_back(dns::Question{b.type, dns::kTypePtr, dns::kClassIn, false});
    send_to_group(dns::serialize_message(m));
  }

  void query_missing(const dns::Name& instance, const std::optional<dns::Name>& host) {
    dns::Message m;
    m.questions.push_back(dns::Question{instance, dns::kTypeSrv, dns::kClassIn, false});
    m.questions.push_back(dns::Question{instance, dns::kTypeTxt, dns::kClassIn, false});
    if (host) m.questions.push_back(dns::Question{*host, dns::kTypeA, dns::kClassIn, false});
    send_to_group(dns::serialize_message(m));
  }

  void schedule_query(const std::shared_ptr<Browse>& b) {
    b->timer->expires_after(b->interval);
    b->interval = std::min<Clock::duration>(b->interval * 2, kMaxQueryInterval);
    b->timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Browse>(b)](boost::system::error_code ec) {
      auto browse = weak.lock();
      if (ec || !browse || self->stopped) return;
      self->refresh_interfaces();
      self->expire(*browse);
      self->query_type(*browse);
      self->schedule_query(browse);
    });
  }

  void expire(Browse& b) {
    const auto now = Clock::now();
    for (auto& [sender, cache] : b.senders) {
      for (auto it = cache.ptrs.begin(); it != cache.ptrs.end();) {
        if (it->second.expires <= now) {
          b.shared->push(BrowseEvent{BrowseEventKind::ServiceRemoved, b.type_text, it->second.value, {}});
          cache.emitted.erase(it->first);
          it = cache.ptrs.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void do_browse(std::shared_ptr<Browse> b) {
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

  void take_response(const dns::Message& m, const Ipv4& sender) {
    for (const auto& b : browses) take_response(*b, m, sender);
  }

  void take_response(Browse& b, const dns::Message& m, const Ipv4& sender) {
    // What one browse keeps of outside input is bounded: so many senders, so many names each.
    if (!b.senders.count(sender) && b.senders.size() >= kMaxSenders) return;
    SenderCache& c = b.senders[sender];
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
              if (c.ptrs.erase(key)) {
                c.emitted.erase(key);
                b.shared->push(BrowseEvent{BrowseEventKind::ServiceRemoved, b.type_text, instance.text(), {}});
              }
            } else {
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

  void resolve(Browse& b, SenderCache& c, const Ipv4& sender) {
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
      if (emitted != c.emitted.end() && emitted->second == s) continue;
      c.emitted[key] = s;
      b.shared->push(BrowseEvent{BrowseEventKind::ServiceResolved, b.type_text, s.fullname, s});
    }
  }

  // ---- receiving (the transport hands each packet to every instance) ----

  void take_packet(const dns::Message& m, const sockaddr_in& from, const Ipv4& sender, unsigned arrival_index) {
    if (stopped) return;
    if (m.is_response()) {
      // Responses count only from the mDNS port (RFC 6762 §11).
      if (ntohs(from.sin_port) == kMdnsPort) take_response(m, sender);
    } else {
      answer_query(m, from, arrival_index);
    }
  }

  void do_shutdown() {
    for (const auto& [key, p] : services) goodbye(p);
    services.clear();
    pending.clear();
    for (const auto& b : browses) {
      b->timer->cancel();
      b->shared->push(BrowseEvent{BrowseEventKind::SearchStopped, b->type_text, {}, {}});
      b->shared->end();
    }
    browses.clear();
    transport.detach(this);
  }
};

// ---- the shared transport ----

namespace {

std::mutex& transport_mutex() {
  static std::mutex m;
  return m;
}

std::weak_ptr<Transport>& current_transport() {
  static std::weak_ptr<Transport> t;
  return t;
}

}  // namespace

Result<std::shared_ptr<Transport>> Transport::acquire() {
  std::lock_guard lock(transport_mutex());
  if (auto t = current_transport().lock()) return t;
  auto t = std::make_shared<Transport>();
  if (auto s = t->open(); !s) return std::move(s).take_error();
  t->start();
  current_transport() = t;
  return t;
}

Transport::~Transport() {
  // Closing the socket ends the receive wait; once every instance's timers are done (their
  // shutdown cancelled them), run() runs out of work and the thread ends.
  asio::post(io, [this] {
    boost::system::error_code ec;
    socket.close(ec);
    guard.reset();
  });
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

Status Transport::open() {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return make_error("cannot open UDP socket: " + ec.message());
  // Ruling C27: the socket does not reach a program this one starts.
  (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Other responders of the machine may share the port (every process of ours has one socket).
  socket.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return make_error("cannot set SO_REUSEADDR: " + ec.message());
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (ec) return make_error("cannot bind 0.0.0.0:" + std::to_string(kMdnsPort) + ": " + ec.message());
  socket.non_blocking(true, ec);
  const int fd = socket.native_handle();
  const int on = 1;
  const unsigned char ttl = 255;
  const unsigned char loop = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return make_error(std::string("cannot set multicast options: ") + std::strerror(errno));
  }
  refresh_interfaces();
  return {};
}

void Transport::start() {
  start_receive();
  thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "morvid-mdns-sd");
    io.run();
  });
}

// The interface list, read again at most every 2 s (a flood must not cost a system query per
// packet), or at once when asked.
const std::vector<InterfaceEntry>& Transport::local_links(bool force) {
  const auto now = Clock::now();
  if (force || links_read == Clock::time_point{} || now - links_read >= std::chrono::seconds(2)) {
    links = read_interface_list().value_or(std::vector<InterfaceEntry>{});
    links_read = now;
  }
  return links;
}

// Joins the group on interfaces that appeared since the last look.
void Transport::refresh_interfaces() {
  const int fd = socket.native_handle();
  for (const auto& [index, addr] : multicast_interfaces_from(local_links(true))) {
    bool known = false;
    for (const auto& j : joined) known = known || j.first == index;
    if (known) continue;
    ip_mreqn m{};
    inet_pton(AF_INET, std::string(kMdnsGroup).c_str(), &m.imr_multiaddr);
    std::memcpy(&m.imr_address, addr.data(), 4);
    m.imr_ifindex = static_cast<int>(index);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 && errno != EADDRINUSE) {
      lib_warn("mDNS: cannot join " + std::string(kMdnsGroup) + " on " + ipv4_text(addr) + ": " + std::strerror(errno));
      continue;
    }
    joined.emplace_back(index, addr);
  }
}

void Transport::send_to_group(const std::vector<std::uint8_t>& bytes, std::optional<unsigned> only_index) {
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, std::string(kMdnsGroup).c_str(), &to.sin_addr);
  for (const auto& [index, addr] : joined) {
    if (only_index && *only_index != index) continue;
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(index);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      lib_warn("mDNS: send on " + ipv4_text(addr) + " failed: " + std::strerror(errno));
    }
  }
}

void Transport::send_unicast(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
  if (!socket.is_open()) return;
  sendto(socket.native_handle(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Transport::start_receive() {
  // The handler needs no owner: the transport lives until its thread has ended.
  socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;
    drain();
    start_receive();
  });
}

void Transport::drain() {
  for (int n = 0; n < 64; ++n) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (got < 0) return;
    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS message may be
    unsigned arrival_index = 0;
    int ttl = -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != IPPROTO_IP) continue;
      if (cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        arrival_index = static_cast<unsigned>(info.ipi_ifindex);
      } else if (cm->cmsg_type == IP_TTL) {
        std::memcpy(&ttl, CMSG_DATA(cm), sizeof ttl);
      }
    }
    Ipv4 sender{};
    std::memcpy(sender.data(), &from.sin_addr.s_addr, 4);
    if (!source_on_link(sender, arrival_index, ttl, local_links())) {
      if (off_link_lines.admit("off-link")) {
        lib_warn("mDNS: packet from off-link source " + ipv4_text(sender) + " ignored");
      }
      continue;
    }
    auto parsed = dns::parse_message(std::span(buffer.data(), static_cast<std::size_t>(got)));
    if (!parsed) continue;  // malformed packets are dropped
    // A copy: an instance may attach or detach another while it handles the packet.
    const auto members_now = members;
    for (const auto& weak : members_now) {
      if (auto member = weak.lock()) member->take_packet(*parsed, from, sender, arrival_index);
    }
  }
}

void Transport::attach(std::weak_ptr<Daemon::Impl> member) { members.push_back(std::move(member)); }

void Transport::detach(const Daemon::Impl* member) {
  std::erase_if(members, [&](const std::weak_ptr<Daemon::Impl>& w) {
    auto m = w.lock();
    return !m || m.get() == member;
  });
}

// ---- the instance handle ----

Result<std::shared_ptr<Daemon>> Daemon::create() {
  auto transport = Transport::acquire();
  if (!transport) return std::move(transport).take_error();
  auto impl = std::make_shared<Impl>(**transport);
  std::shared_ptr<Daemon> d(new Daemon());
  d->transport_ = std::move(*transport);
  d->impl_ = impl;
  asio::post(impl->io, [impl] { impl->transport.attach(impl); });
  return d;
}

Daemon::~Daemon() {
  shutdown();
  impl_.reset();
  // The last user of the transport waits here for its thread to end.
  transport_.reset();
}

Status Daemon::register_service(const ServiceInfo& info) {
  if (impl_->stopped) return make_error("mDNS daemon is shut down");
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), info] {
    if (auto impl = weak.lock()) impl->do_register(info);
  });
  return {};
}

Status Daemon::unregister(std::string_view fullname) {
  if (impl_->stopped) return make_error("mDNS daemon is shut down");
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), name = std::string(fullname)] {
    if (auto impl = weak.lock()) impl->do_unregister(name);
  });
  return {};
}

Result<std::shared_ptr<BrowseReceiver>> Daemon::browse(std::string_view service_type) {
  if (impl_->stopped) return make_error("mDNS daemon is shut down");
  auto type = dns::Name::parse(service_type);
  if (!type || type->labels.empty()) return make_error("invalid service type '" + std::string(service_type) + "'");
  auto b = std::make_shared<Impl::Browse>();
  b->type = *type;
  b->type_text = type->text();
  b->shared = std::make_shared<BrowseReceiver::Shared>();
  b->timer = std::make_unique<asio::steady_timer>(impl_->io);
  auto receiver = std::make_shared<BrowseReceiver>(b->shared);
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), b] {
    if (auto impl = weak.lock()) impl->do_browse(b);
  });
  return receiver;
}

void Daemon::shutdown() {
  if (impl_->stopped.exchange(true)) return;
  // The instance is kept until its goodbyes are out, even when its handle goes at once.
  asio::post(impl_->io, [impl = impl_] { impl->do_shutdown(); });
}

}  // namespace morvid::mdns
