/*
 * Lists the connected monitors by letting Windows call back once per monitor, each call appending
 * an entry to the caller's vector. The scale comes from a DPI function looked up once at run time,
 * with 96 DPI standing in when the function is absent or fails.
 */
#include "backends/win32/sys/monitors.hpp"

#include <windows.h>

#include <string>

#include "sys/utf16.hpp"

namespace lumora::platform::win32 {
namespace {

std::string utf8(const wchar_t* text) { return sys::utf8_of_utf16(text); }

// GetDpiForMonitor (shcore.dll, Windows 8.1 and later), looked up at run time.
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
GetDpiForMonitorFn dpi_function() {
  static const GetDpiForMonitorFn fn = [] {
    // Never freed, because the cached function pointer leads into this library.
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  return fn;
}

BOOL CALLBACK add_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  auto& list = *reinterpret_cast<std::vector<Monitor>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // TRUE carries on with the next monitor, so one that cannot be queried is merely left out.
  if (!GetMonitorInfoW(handle, &info)) return TRUE;
  Monitor m;
  m.name = utf8(info.szDevice);
  if (m.name.empty()) m.name = "Monitor " + std::to_string(list.size() + 1);
  const RECT& r = info.rcMonitor;
  // May be negative: a 1920-wide monitor directly left of the primary one starts at x = -1920.
  m.x = r.left;
  m.y = r.top;
  m.width = static_cast<uint32_t>(r.right > r.left ? r.right - r.left : 0);
  m.height = static_cast<uint32_t>(r.bottom > r.top ? r.bottom - r.top : 0);
  UINT dpi_x = 96, dpi_y = 96;
  constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
  if (auto fn = dpi_function(); !fn || FAILED(fn(handle, kEffectiveDpi, &dpi_x, &dpi_y)) || dpi_x == 0)
    dpi_x = 96;
  // 144 DPI gives 1.5.
  m.scale = dpi_x / 96.0;
  // The primary monitor is the one whose top-left corner is the desktop's origin.
  m.primary = r.left <= 0 && r.top <= 0 && r.right > 0 && r.bottom > 0;
  list.push_back(std::move(m));
  return TRUE;
}

}  // namespace

std::vector<Monitor> list_monitors() {
  std::vector<Monitor> list;
  // The enumeration finishes before this returns, so passing the address of a local is fine.
  EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
  return list;
}

}  // namespace lumora::platform::win32
