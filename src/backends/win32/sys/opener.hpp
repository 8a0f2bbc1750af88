// Handing an address to the user's default handler (ShellExecuteW "open").
#pragma once

#include <string_view>

namespace lumora::platform::win32 {

// Whether `url` is something this opener hands to the shell: an absolute http, https, mailto,
// tel, sms or whatsapp address with no control characters. Anything else (a file path, a
// program, file:, shell: or a custom protocol) would make ShellExecute run or show local things.
bool openable_url(std::string_view url);

// [any thread, never blocks for long] Opens `url` when openable_url allows it; false otherwise or
// when the shell refused it. The outcome is not shown to the user.
bool open_with_default_handler(std::string_view url);

}  // namespace lumora::platform::win32
