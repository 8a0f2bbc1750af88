#include "shell/app.hpp"

#if defined(_WIN32)
#include "platform/win32/webview/win32_app.hpp"
int main() { return lumora::shell::run(lumora::platform::win32::make_win32_app()); }
#else
#include "platform/gtk/gtk_app.hpp"
int main() { return lumora::shell::run(lumora::platform::make_gtk_app()); }
#endif
