#include "backends/win32/sys/opener.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <array>
#include <string>
#include <thread>

#include "core/page_url.hpp"
#include "sys/utf16.hpp"

namespace lumora::platform::win32 {

bool openable_url(std::string_view url) {
  static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "mailto",
                                                               "tel",  "sms",   "whatsapp"};
  if (url.empty() || url.size() > 32 * 1024) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  bool known = false;
  for (auto s : kSchemes) known = known || scheme == s;
  if (!known) return false;
  // A web address must name a host; "http:foo" would be taken as a relative file name.
  if (scheme == "http" || scheme == "https") {
    const auto rest = url.substr(colon + 1);
    if (rest.size() < 3 || rest.substr(0, 2) != "//" || rest[2] == '/' || rest[2] == '\\')
      return false;
  }
  return true;
}

bool open_with_default_handler(std::string_view raw) {
  if (!openable_url(raw)) return false;
  // The handler's command line quotes "%1": a quote or space left in the address would end it.
  const std::string url = lumora::encode_for_handler(raw);
  const auto converted = sys::exact_utf16_of(url);
  if (!converted || converted->empty()) return false;
  const std::wstring& wide = *converted;
  // ShellExecute may load shell extensions that want COM; a thread of its own keeps the caller's
  // apartment and message loop out of it.
  bool opened = false;
  std::thread([&] {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide.c_str();
    info.nShow = SW_SHOWNORMAL;
    opened = ShellExecuteExW(&info) != FALSE;
    if (SUCCEEDED(co)) CoUninitialize();
  }).join();
  return opened;
}

}  // namespace lumora::platform::win32
