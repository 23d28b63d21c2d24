// The network of the discovery tests that send or listen on UDP 5353/4243 or probe hubs. They run
// only inside netns-run (a network namespace of their own with loopback alone): the environment
// refuses to start elsewhere, then adds a LAN interface so multicast and broadcast loop
// back inside the namespace (a veth pair whose far end has no address):
//   lan0  10.66.0.1/24, broadcast 10.66.0.255, multicast, the default route
//   lo    10.66.0.2, 10.66.0.3 (addresses of "other hosts" that tests send from)
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/ipv4.h"
#include "shell/runtime.h"

namespace morvid::mdns_test {

inline constexpr const char* kHostIp = "10.66.0.1";
inline constexpr const char* kPeerIp = "10.66.0.2";
inline constexpr const char* kPeer2Ip = "10.66.0.3";

inline void must(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "network setup failed: %s\n", command.c_str());
    std::_Exit(2);
  }
}

class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* in = std::getenv("MORVID_IN_NETNS");
    if (in == nullptr || std::string(in) != "1") {
      std::fprintf(stderr, "these tests send on the discovery ports: run them through native/tests/netns-run\n");
      std::_Exit(2);
    }
    must("ip link add lan0 type veth peer name lan0peer");
    must("ip link set lan0peer up");
    must("ip addr add 10.66.0.1/24 brd 10.66.0.255 dev lan0");
    must("ip link set lan0 multicast on up");
    must("ip route add default dev lan0");
    must("ip addr add 10.66.0.2/32 dev lo");
    must("ip addr add 10.66.0.3/32 dev lo");
  }
};

inline const bool kNetnsRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);
  return true;
}();

inline mdns::Ipv4 ip(const char* text) { return *mdns::parse_strict_ipv4(text); }

inline sockaddr_in sockaddr_of(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A plain socket (no asio), closed on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP port that accepts connections (the kernel completes them without accept()).
inline Fd tcp_listener(const char* address, std::uint16_t port = 0) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = sockaddr_of(address, port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on " << address << ":" << port << ": " << std::strerror(errno);
  }
  return s;
}

inline std::uint16_t bound_port(const Fd& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Polls until something in this namespace has bound UDP port on any address (a listener that
// tests send to once it is up, instead of after a fixed pause); false when the time runs out.
inline bool wait_udp_bound(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::FILE* f = std::fopen("/proc/net/udp", "r");
    if (f != nullptr) {
      char line[512];
      bool found = false;
      while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        // "  sl  local_address rem_address ...": the local address is the second field.
        const char* local = std::strchr(line, ':');
        if (local == nullptr) continue;
        local = std::strchr(local + 1, ':');  // the port separator of the local address
        found = local != nullptr && std::strncmp(local, wanted, 6) == 0;
      }
      std::fclose(f);
      if (found) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Sends one UDP datagram from source (address, port 0) to dest.
inline void send_udp(const char* source, const char* dest, std::uint16_t port, const std::string& payload,
                     bool broadcast = false) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  if (broadcast) ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  auto from = sockaddr_of(source, 0);
  ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  auto to = sockaddr_of(dest, port);
  ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

struct ReceivedDatagram {
  std::string payload;
  std::string source;
  std::string destination;  // the address the datagram was sent to
};

// A listener on 0.0.0.0:port that reports each datagram's destination address.
class UdpReceiver {
 public:
  explicit UdpReceiver(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(socket_.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    auto a = sockaddr_of("0.0.0.0", port);
    if (::bind(socket_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << port;
  }
  std::optional<ReceivedDatagram> receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[9000];
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.fd, &msg, 0);
    if (n < 0) return std::nullopt;
    ReceivedDatagram d;
    d.payload.assign(buffer, static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN];
    d.source = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        d.destination = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      }
    }
    return d;
  }
  std::vector<ReceivedDatagram> drain(std::chrono::milliseconds quiet) {
    std::vector<ReceivedDatagram> out;
    while (auto d = receive(quiet)) out.push_back(std::move(*d));
    return out;
  }

 private:
  Fd socket_;
};

// An mDNS response sent from another "host" address on the group, as a responder there would.
inline void send_mdns_from(const char* source, const mdns::dns::Message& message) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  const int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto from = sockaddr_of(source, 5353);
  ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(if_nametoindex("lan0"));
  ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  const auto bytes = mdns::dns::serialize_message(message);
  auto to = sockaddr_of("224.0.0.251", 5353);
  ::sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A hub's record set as a responder at address would answer: PTR, SRV, TXT and A.
inline mdns::dns::Message hub_response(const char* address, std::uint16_t port, std::vector<std::string> txt,
                                       const std::string& instance = "morvid-hub") {
  using namespace mdns::dns;
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  const Name type = *Name::parse("_morvid._tcp.local.");
  const Name full = *Name::parse(instance + "._morvid._tcp.local.");
  m.answers.push_back(make_ptr(type, full, 4500));
  m.answers.push_back(make_srv(full, port, full, 120, true));
  m.answers.push_back(make_txt(full, std::move(txt), 4500, true));
  m.additionals.push_back(make_a(full, ip(address), 120, true));
  return m;
}

// A responder of another host at source: announces the record set every 200 ms while alive.
class FakePeer {
 public:
  FakePeer(const char* source, mdns::dns::Message message)
      : thread_([this, source, message = std::move(message)] {
          while (!stop_.load()) {
            send_mdns_from(source, message);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  ~FakePeer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs an awaitable on the runtime and waits for its value.
template <class T>
T run_on(shell::Runtime& runtime, boost::asio::awaitable<T> work) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(runtime.io(), std::move(work), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return future.get();
}

inline std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace morvid::mdns_test
