/*
 * Converts text between UTF-8 and UTF-16 through the Win32 API; each direction calls the system
 * once to learn the length and again to fill a string of that size.
 */
#include "sys/utf16.hpp"

#include <windows.h>

namespace lumora::sys {
namespace {

std::optional<std::wstring> convert(std::string_view utf8, DWORD flags) {
  // The system call reports failure for a length of zero, so without this line empty text would
  // come out of exact_utf16_of as nullopt.
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

std::wstring utf16_of(std::string_view utf8) { return convert(utf8, 0).value_or(std::wstring()); }

std::optional<std::wstring> exact_utf16_of(std::string_view utf8) {
  return convert(utf8, MB_ERR_INVALID_CHARS);
}

std::string utf8_of_utf16(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace lumora::sys
