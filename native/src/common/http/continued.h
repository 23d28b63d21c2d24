// Inside the HTTP layer only: the completion token of a connection's own reads and writes.
//
// `continued(ec)` is `redirect_error(use_awaitable, ec)` that also tells Asio the completion
// continues the chain of the coroutine that started the operation. An operation that completes
// at once (a write the socket takes whole, a read of bytes already there) is then queued on the
// worker that started it, which runs it as soon as the coroutine has suspended; otherwise it goes
// to the shared queue, and posting there wakes the other worker out of its wait for the network
// only to find nothing to do (a system call and a task switch on each side, more than once a
// request).
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <type_traits>
#include <utility>

namespace morvid::http {

template <class Token>
struct continued_t {
  Token token;
  boost::system::error_code& ec;
};

inline continued_t<boost::asio::use_awaitable_t<>> continued(boost::system::error_code& ec) {
  return {boost::asio::use_awaitable, ec};
}

template <class Handler>
struct continued_handler {
  boost::system::error_code& ec;
  Handler handler;

  template <class... Args>
  void operator()(const boost::system::error_code& e, Args&&... args) {
    ec = e;
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(continued_handler*) { return true; }
};

namespace detail {

template <class Initiation>
struct continued_initiation {
  boost::system::error_code& ec;
  Initiation initiation;

  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) {
    std::move(initiation)(continued_handler<std::decay_t<Handler>>{ec, std::forward<Handler>(handler)},
                          std::forward<Args>(args)...);
  }
};

}  // namespace detail
}  // namespace morvid::http

namespace boost::asio {

template <class Token, class R, class... Args>
struct async_result<morvid::http::continued_t<Token>, R(boost::system::error_code, Args...)> {
  using return_type = typename async_result<Token, R(Args...)>::return_type;

  template <class Initiation, class RawToken, class... InitArgs>
  static return_type initiate(Initiation&& initiation, RawToken&& token, InitArgs&&... args) {
    return async_initiate<Token, R(Args...)>(
        morvid::http::detail::continued_initiation<std::decay_t<Initiation>>{token.ec,
                                                                             std::forward<Initiation>(initiation)},
        token.token, std::forward<InitArgs>(args)...);
  }
};

template <class Token, class R, class... Args>
struct async_result<morvid::http::continued_t<Token>, R(const boost::system::error_code&, Args...)>
    : async_result<morvid::http::continued_t<Token>, R(boost::system::error_code, Args...)> {};

template <class Handler, class Executor>
struct associated_executor<morvid::http::continued_handler<Handler>, Executor> {
  using type = typename associated_executor<Handler, Executor>::type;
  static type get(const morvid::http::continued_handler<Handler>& h, const Executor& ex = Executor()) noexcept {
    return associated_executor<Handler, Executor>::get(h.handler, ex);
  }
};

template <class Handler, class Allocator>
struct associated_allocator<morvid::http::continued_handler<Handler>, Allocator> {
  using type = typename associated_allocator<Handler, Allocator>::type;
  static type get(const morvid::http::continued_handler<Handler>& h, const Allocator& a = Allocator()) noexcept {
    return associated_allocator<Handler, Allocator>::get(h.handler, a);
  }
};

}  // namespace boost::asio
