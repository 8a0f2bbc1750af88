// The program's start: registers the hooks on the platform application and runs its loop.
#pragma once

#include <memory>

#include "platform/application.hpp"

namespace lumora::shell {

// Builds the application on `app` and runs the event loop; returns the process exit status.
// A build failure prints "error while running Lumora: <cause>" and returns 1; a later launch that
// handed over to the running one returns 0; a failure to create the main window makes run()
// print "Failed to setup app: <cause>" and return 1.
int run(std::unique_ptr<platform::App> app);

// The main window's options: label "main" on the start page, 1280x820 (at least 900x600), centred.
platform::WindowOptions main_window_options(platform::Platform& platform);

}  // namespace lumora::shell
