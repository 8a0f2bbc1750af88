// UTF-8 (the core's text) <-> UTF-16 (Windows' text). Broken input becomes U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

namespace lumora::platform::win32 {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// Takes a string WebView2 allocated with CoTaskMemAlloc, frees it, and returns it as UTF-8.
std::string take_co_string(wchar_t* text);
// An HRESULT as the 0x%08lX its documentation uses.
std::string hresult_text(long hr);

}  // namespace lumora::platform::win32
