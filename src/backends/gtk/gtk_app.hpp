// The GTK 3 + WebKitGTK application: the product's platform on Linux.
#pragma once

#include <memory>

#include "platform/application.hpp"

namespace lumora::platform {

std::unique_ptr<App> make_gtk_app();

}  // namespace lumora::platform
