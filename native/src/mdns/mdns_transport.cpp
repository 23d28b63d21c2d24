/*
 * Runs the process's mDNS traffic through one UDP socket. acquire opens the socket and joins the
 * group before it starts the thread, which then waits for readable data, drains the socket, drops
 * what is off-link or malformed and passes each parsed message to the attached sinks. Sending goes
 * out once per joined interface. The transport is held here only by a weak pointer and holds its
 * sinks the same way, so neither side keeps the other alive through these lists.
 */
#include "mdns/mdns_transport.h"

#include <fcntl.h>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "common/log.h"

namespace morvid::mdns {

namespace {

void lib_warn(const std::string& text) { log::warn(log::kMdnsLibraryTarget, text); }

std::mutex& transport_mutex() {
  static std::mutex m;
  return m;
}

// Weak on purpose: a strong pointer here would keep the socket and its thread alive after the last
// user had let go.
std::weak_ptr<Transport>& current_transport() {
  static std::weak_ptr<Transport> t;
  return t;
}

}  // namespace

Result<std::shared_ptr<Transport>> Transport::acquire() {
  // Held through open and start, so two first callers cannot each create a socket. When open
  // fails, the stored pointer is left as it was and a later call tries again.
  std::lock_guard lock(transport_mutex());
  if (auto t = current_transport().lock()) return t;
  auto t = std::make_shared<Transport>();
  if (auto s = t->open(); !s) return std::move(s).take_error();
  t->start();
  current_transport() = t;
  return t;
}

Transport::Transport()
    : off_link_lines{{std::chrono::seconds(10), 1, 4},
                     [](std::string_view, std::uint64_t n, std::chrono::milliseconds) {
                       lib_warn("mDNS: " + std::to_string(n) + " more packet(s) from off-link sources ignored in 10 s");
                     }} {}

Transport::~Transport() {
  // Closing the socket ends the receive wait; once every instance's timers are done (their
  // shutdown cancelled them), run() runs out of work and the thread ends.
  asio::post(io, [this] {
    boost::system::error_code ec;
    socket.close(ec);
    guard.reset();
  });
  // Without a thread, as after a failed open, the posted handler never runs; the socket is then
  // closed by its own destructor.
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
  // The socket does not reach a program this one starts.
  (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  // Other responders of the machine may share the port (every process of ours has one socket).
  socket.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return make_error("cannot set SO_REUSEADDR: " + ec.message());
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (ec) return make_error("cannot bind 0.0.0.0:" + std::to_string(kMdnsPort) + ": " + ec.message());
  // The one thread serves receiving, sending and timers alike, so a send must not block on a full
  // socket buffer.
  socket.non_blocking(true, ec);
  const int fd = socket.native_handle();
  const int on = 1;
  const unsigned char ttl = 255;
  const unsigned char loop = 1;
  // The first two options make the kernel attach the arrival interface and the TTL to each
  // datagram, which drain needs for the link check. Sending with TTL 255 lets receivers apply the
  // same check, and the loop option lets other responders on this machine hear us.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return make_error(std::string("cannot set multicast options: ") + std::strerror(errno));
  }
  // Within acquire this runs before the thread exists, so it cannot race with the handlers over
  // joined and links.
  refresh_interfaces();
  return {};
}

void Transport::start() {
  start_receive();
  thread = std::thread([this] {
    // Linux refuses thread names longer than 15 characters; this one has 14.
    pthread_setname_np(pthread_self(), "morvid-mdns-sd");
    io.run();
  });
}

// The interface list, read again at most every 2 s (a flood must not cost a system query per
// packet), or at once when asked.
const std::vector<InterfaceEntry>& Transport::local_links(bool force) {
  const auto now = Clock::now();
  if (force || links_read == Clock::time_point{} || now - links_read >= std::chrono::seconds(2)) {
    // A failed read is kept as an empty list for the same 2 s. During that time only packets with
    // TTL 255 pass the link check.
    links = read_interface_list().value_or(std::vector<InterfaceEntry>{});
    links_read = now;
  }
  return links;
}

// Joins the group on interfaces that appeared since the last look.
void Transport::refresh_interfaces() {
  const int fd = socket.native_handle();
  // The forced read also renews the list that drain uses for its link check. Membership goes by
  // interface index, so an interface with a new address is not joined a second time.
  for (const auto& [index, addr] : multicast_interfaces_from(local_links(true))) {
    bool known = false;
    for (const auto& j : joined) known = known || j.first == index;
    if (known) continue;
    ip_mreqn m{};
    inet_pton(AF_INET, std::string(kMdnsGroup).c_str(), &m.imr_multiaddr);
    std::memcpy(&m.imr_address, addr.data(), 4);
    m.imr_ifindex = static_cast<int>(index);
    // EADDRINUSE means that the socket is already a member, so the interface is recorded as
    // joined. After any other error it stays unrecorded, and the next refresh tries it again.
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
    // The outgoing interface is a setting of the whole socket, so it is chosen anew before each
    // send. If it cannot be set, the interface is skipped; sending anyway would repeat the packet
    // on the one chosen before.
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
    // Closing the socket ends the wait with an error. Returning without a new wait lets the io
    // context run out of work.
    if (ec) return;
    drain();
    // A wait fires only once, so it must be armed again after each drain.
    start_receive();
  });
}

void Transport::drain() {
  // At most 64 datagrams are read per wake-up, so that a flood cannot keep timers and posted work
  // from running. What remains is picked up by the next wait.
  for (int n = 0; n < 64; ++n) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    // Room for exactly the two control messages requested in open, aligned so that the header
    // macros can read it in place.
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
    // The defaults fail closed: -1 is not 255 and index 0 rules out a subnet match, so without
    // control data only a source that is one of our own addresses passes.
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
    // Checked before parsing, so packets from beyond the link cost no parse and never reach a
    // sink.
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
      // The locked pointer keeps the sink alive during the call; one that has ended since the copy
      // was made is skipped.
      if (auto member = weak.lock()) member->take_packet(*parsed, from, sender, arrival_index);
    }
  }
}

void Transport::attach(std::weak_ptr<PacketSink> member) { members.push_back(std::move(member)); }

void Transport::detach(const PacketSink* member) {
  // Expired entries go as well. This covers a sink detaching in its own destructor, when its weak
  // pointer can no longer be locked.
  std::erase_if(members, [&](const std::weak_ptr<PacketSink>& w) {
    auto m = w.lock();
    return !m || m.get() == member;
  });
}

}  // namespace morvid::mdns
