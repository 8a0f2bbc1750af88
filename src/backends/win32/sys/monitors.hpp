// The connected monitors (EnumDisplayMonitors). [any thread]
#pragma once

#include <vector>

#include "platform/platform.hpp"

namespace lumora::platform::win32 {

// Each monitor's `\\.\DISPLAYn` device name, its rectangle on the virtual desktop in physical
// pixels, its scale (per-monitor DPI / 96; 1.0 where the system cannot say) and whether it is
// the primary one, the monitor holding (0, 0). Needs a DPI-aware process for physical pixels
// (the manifest declares per-monitor v2).
std::vector<Monitor> list_monitors();

}  // namespace lumora::platform::win32
