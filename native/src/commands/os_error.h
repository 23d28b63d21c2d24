// File errors as the platform words them: the system's message, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace morvid::commands {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

}  // namespace morvid::commands
