// Running a blocking job (an mDNS browse, the LAN self-test) on the runtime's pool for blocking
// work and awaiting it from a coroutine without holding an asynchronous worker.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "mdns/async_mutex.h"
#include "shell/runtime.h"

namespace morvid::mdns {

// The job's value, or the text of what it threw (the task did not complete).
template <class T, class F>
boost::asio::awaitable<Result<T>> run_blocking(shell::Runtime& runtime, F job) {
  struct Slot {
    Signal done;
    std::optional<T> value;
    std::string failure;
  };
  auto slot = std::make_shared<Slot>();
  boost::asio::post(runtime.blocking(), [slot, job = std::move(job)]() mutable {
    try {
      slot->value.emplace(job());
    } catch (const std::exception& e) {
      slot->failure = e.what();
    } catch (...) {
      slot->failure = "unknown failure";
    }
    slot->done.set();
  });
  co_await slot->done.wait();
  if (!slot->value) co_return make_error(slot->failure);
  co_return std::move(*slot->value);
}

}  // namespace morvid::mdns
