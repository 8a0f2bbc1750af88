// UTF-8 (the core's text) <-> UTF-16 (Windows' text), written once for every Windows unit.
// Windows builds only (sys/utf16_win32.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::sys {

// Broken input becomes U+FFFD, never an error.
std::wstring utf16_of(std::string_view utf8);
std::string utf8_of_utf16(std::wstring_view utf16);

// nullopt for text that is not valid UTF-8 (where a replaced character would change its meaning,
// an address handed to the system).
std::optional<std::wstring> exact_utf16_of(std::string_view utf8);

}  // namespace lumora::sys
