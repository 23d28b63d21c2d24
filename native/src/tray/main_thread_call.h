// Awaiting work on the event-loop thread from a task: the task suspends until fn has run there
// and resumes on its own executor with fn's result.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "shell/app_handle.h"

namespace morvid::tray {

template <class T>
boost::asio::awaitable<T> call_on_main(shell::AppHandle& app, std::function<T()> fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&app, executor](auto handler, std::function<T()> work) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    app.run_on_main([h, executor, work = std::move(work)] {
      T value = work();
      boost::asio::post(executor, [h, value = std::move(value)]() mutable { std::move(*h)(std::move(value)); });
    });
  };
  T result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  co_return result;
}

}  // namespace morvid::tray
