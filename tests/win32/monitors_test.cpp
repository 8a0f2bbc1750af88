// The monitors as EnumDisplayMonitors reports them, against a table made from another of the
// system's views of the same screens (the display devices and their current modes).
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "backends/win32/sys/monitors.hpp"

namespace lumora::platform::win32 {
namespace {

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

TEST(Win32Monitors, MatchTheDisplayDevicesTable) {
  std::vector<Monitor> expected;
  DISPLAY_DEVICEW device{};
  device.cb = sizeof device;
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &device, 0); ++i, device.cb = sizeof device) {
    if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!EnumDisplaySettingsW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode)) continue;
    Monitor m;
    m.name = narrow(device.DeviceName);
    m.x = mode.dmPosition.x;
    m.y = mode.dmPosition.y;
    m.width = mode.dmPelsWidth;
    m.height = mode.dmPelsHeight;
    m.primary = (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
    expected.push_back(m);
  }
  const auto got = list_monitors();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = std::find_if(got.begin(), got.end(), [&](const Monitor& m) { return m.name == e.name; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->x, e.x);
    EXPECT_EQ(it->y, e.y);
    EXPECT_EQ(it->width, e.width);
    EXPECT_EQ(it->height, e.height);
    EXPECT_EQ(it->primary, e.primary);
    EXPECT_TRUE(std::regex_match(it->name, std::regex(R"(\\\\\.\\DISPLAY[0-9]+)")));
    // Wine reports the system DPI for every monitor; no DPI at all reads as 96.
    EXPECT_GE(it->scale, 1.0);
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Monitor& m) { return m.primary; }), 1);
  for (const auto& m : got) {
    if (m.primary) {
      EXPECT_EQ(m.x, 0);
      EXPECT_EQ(m.y, 0);
    }
  }
}

}  // namespace
}  // namespace lumora::platform::win32
