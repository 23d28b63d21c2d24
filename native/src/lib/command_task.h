// Task-mode command bodies: coroutines on the shared asynchronous runtime.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "lib/command.h"

namespace morvid::lib {

using NowBody = std::function<CommandOutput(const CommandArgs&, CommandContext&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandOutput>(CommandArgs, CommandContext)>;

}  // namespace morvid::lib
