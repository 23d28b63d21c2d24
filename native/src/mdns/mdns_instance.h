// Inside the mDNS responder only: one responder and browser instance (Daemon::Impl) on the
// process's transport. Its publication side is in mdns_responder.cpp, its browse side in
// mdns_browser.cpp, its handle and the packets' way in in mdns_daemon.cpp; all of it runs on the
// transport's thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/mdns_daemon.h"
#include "mdns/mdns_transport.h"

namespace morvid::mdns {

inline std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <class T>
struct Timed {
  T value;
  Clock::time_point expires;
};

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

struct Daemon::Impl : PacketSink, std::enable_shared_from_this<Impl> {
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

  // The responder (mdns_responder.cpp).
  static std::vector<dns::Record> records_of(const Published& p, std::uint32_t scale_ttl, bool flush);
  static dns::Message response();
  void announce(const std::string& key);
  void multicast_answer(std::vector<dns::Record> answers, std::vector<dns::Record> additionals, unsigned index);
  void flush_answer(unsigned index);
  void goodbye(const Published& p);
  void do_register(ServiceInfo info);
  void do_unregister(const std::string& fullname);
  static bool wants(const dns::Question& q, std::uint16_t type);
  static void add_unique(std::vector<dns::Record>& list, const dns::Record& rec);
  void answer_query(const dns::Message& query, const sockaddr_in& from, unsigned arrival_index);

  // The browser (mdns_browser.cpp).
  void query_type(const Browse& b);
  void query_missing(const dns::Name& instance, const std::optional<dns::Name>& host);
  void schedule_query(const std::shared_ptr<Browse>& b);
  void expire(Browse& b);
  void do_browse(std::shared_ptr<Browse> b);
  void take_response(const dns::Message& m, const Ipv4& sender);
  void take_response(Browse& b, const dns::Message& m, const Ipv4& sender);
  void resolve(Browse& b, SenderCache& c, const Ipv4& sender);

  // What the transport hands in, and the end (mdns_daemon.cpp).
  void take_packet(const dns::Message& m, const sockaddr_in& from, const Ipv4& sender, unsigned arrival_index) override;
  void do_shutdown();
};

}  // namespace morvid::mdns
