// The tray image compiled into the program.
#pragma once

#include <cstdint>
#include <span>

namespace morvid::tray {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace morvid::tray
