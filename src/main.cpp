/*
 * Starts the shell with the Win32 or the GTK backend, chosen at compile time, and returns its
 * result as the exit code.
 */
#include "shell/app.hpp"

#if defined(_WIN32)
#include "backends/win32/webview/win32_app.hpp"
int main() { return lumora::shell::run(lumora::platform::win32::make_win32_app()); }
#else
#include <cstdio>
#include <string_view>

#include "config/build_settings.hpp"
#include "config/build_version.hpp"
#include "backends/gtk/gtk_app.hpp"

int main(int argc, char** argv) {
  // Answered before anything starts: no display, no second-launch hand-over.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    // The lengths are passed explicitly because a string_view need not end in a null character.
    std::printf("%.*s %.*s\n", int(lumora::build::kPackageName.size()),
                lumora::build::kPackageName.data(), int(lumora::build::kVersion.size()),
                lumora::build::kVersion.data());
    return 0;
  }
  return lumora::shell::run(lumora::platform::make_gtk_app());
}
#endif
