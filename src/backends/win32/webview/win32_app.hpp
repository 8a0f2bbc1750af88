// The Win32 + WebView2 backend's one entry point.
#pragma once

#include <memory>

#include "platform/application.hpp"

namespace lumora::platform::win32 {

std::unique_ptr<App> make_win32_app();

}  // namespace lumora::platform::win32
