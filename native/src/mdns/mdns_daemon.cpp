/*
 * Hands the caller's requests over to the transport's thread and brings browse events back. The
 * Daemon methods refuse at once what they can check, then post the rest to the io_context, where
 * Impl changes its services and browses without a lock; events return through the locked queue of
 * BrowseReceiver::Shared. Shutdown sets the stopped flag first, which turns away new requests and
 * packets, and then posts the work that withdraws the services and ends the streams.
 */
#include "mdns/mdns_daemon.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "mdns/mdns_instance.h"
#include "mdns/mdns_transport.h"

namespace morvid::mdns {

RecvStatus BrowseReceiver::recv_timeout(std::chrono::milliseconds timeout, BrowseEvent& out) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->ended; });
  // The queue is looked at before the ended flag, so events pushed before the end, SearchStopped
  // included, are still handed out before Ended.
  if (!shared_->queue.empty()) {
    out = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return RecvStatus::Event;
  }
  return shared_->ended ? RecvStatus::Ended : RecvStatus::Timeout;
}

// ---- receiving (the transport hands each packet to every instance) ----

void Daemon::Impl::take_packet(const dns::Message& m, const sockaddr_in& from, const Ipv4& sender, unsigned arrival_index) {
  if (stopped) return;
  if (m.is_response()) {
    // Responses count only from the mDNS port (RFC 6762 §11).
    if (ntohs(from.sin_port) == kMdnsPort) take_response(m, sender);
  } else {
    answer_query(m, from, arrival_index);
  }
}

void Daemon::Impl::do_shutdown() {
  for (const auto& [key, p] : services) goodbye(p);
  services.clear();
  pending.clear();
  for (const auto& b : browses) {
    b->timer->cancel();
    // Pushed before end(), because Shared drops whatever is pushed once it has ended.
    b->shared->push(BrowseEvent{BrowseEventKind::SearchStopped, b->type_text, {}, {}});
    b->shared->end();
  }
  browses.clear();
  transport.detach(this);
}

// ---- the instance handle ----

Result<std::shared_ptr<Daemon>> Daemon::create() {
  auto transport = Transport::acquire();
  if (!transport) return std::move(transport).take_error();
  auto impl = std::make_shared<Impl>(**transport);
  std::shared_ptr<Daemon> d(new Daemon());
  d->transport_ = std::move(*transport);
  d->impl_ = impl;
  // Queued before the handle is returned, so ahead of any request the caller can post.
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
  // The queued request does not keep the instance alive; info is copied, since the caller's object
  // may be gone by the time it runs.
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
  // The exchange lets one call through, so the destructor after an explicit shutdown() sends no
  // second round of goodbyes.
  if (impl_->stopped.exchange(true)) return;
  // The instance is kept until its goodbyes are out, even when its handle goes at once.
  asio::post(impl_->io, [impl = impl_] { impl->do_shutdown(); });
}

}  // namespace morvid::mdns
