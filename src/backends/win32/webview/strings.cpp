/*
 * Converts between the two encodings through sys, and turns WebView2's strings and HRESULTs into
 * std::string.
 */
#include "backends/win32/webview/strings.hpp"

#include <cstdio>

#include "backends/win32/webview/win.hpp"
#include <objbase.h>

#include "sys/utf16.hpp"

namespace lumora::platform::win32 {

std::wstring wide(std::string_view utf8) { return sys::utf16_of(utf8); }

std::string narrow(std::wstring_view utf16) { return sys::utf8_of_utf16(utf16); }

std::string take_co_string(wchar_t* text) {
  // Callers may pass the null pointer a failed getter left behind.
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

std::string hresult_text(long hr) {
  // "0x", eight digits and the terminator need 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

}  // namespace lumora::platform::win32
