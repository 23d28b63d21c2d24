// Inside the HTTP layer only: the names it uses for Asio and Beast, and how transport errors are
// worded (error_text.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <string>

#include "common/http/error_text.h"

namespace morvid::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

}  // namespace morvid::http
