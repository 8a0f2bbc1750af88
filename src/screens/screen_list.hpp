// The connected monitors as pages see them: screen entries with an identifier built from name,
// position and size, and the rule for finding a chosen screen again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::screens {

// One connected monitor in physical pixels of the virtual desktop.
struct ScreenEntry {
  std::string id;
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
  // The monitor as the platform listed it, handed back to it as is when a window is placed.
  platform::Monitor monitor;
  bool operator==(const ScreenEntry&) const = default;
};

// "<name>|<x>,<y>|<width>x<height>", plain decimal: "HDMI-1|-1920,0|1920x1080".
std::string screen_id(std::string_view name, int32_t x, int32_t y, uint32_t width, uint32_t height);

// Keys in byte order; scale keeps a fraction part (1.0), or is null when not finite.
Json to_json(const ScreenEntry& entry);

// Entries for the monitors in the platform's order. A blank name (empty or white space only)
// becomes "Screen N", N the 1-based place in the list. Primary: the same top-left corner as the
// platform's primary monitor, so mirrored monitors are all primary; none without a primary.
std::vector<ScreenEntry> entries_from_monitors(const std::vector<platform::Monitor>& monitors);

// [any thread] A fresh list; the platform carries the query out on the UI thread.
std::vector<ScreenEntry> list_screens(platform::Platform& platform);

// The first entry whose id equals `id`; failing that, when `name` is not empty, the first whose
// name equals it; else null. Byte for byte.
const ScreenEntry* find_screen(const std::vector<ScreenEntry>& screens, std::string_view id,
                               std::string_view name);

// The first entry whose rectangle holds the point (left/top inclusive, right/bottom exclusive).
const ScreenEntry* screen_at(const std::vector<ScreenEntry>& screens, int64_t x, int64_t y);

}  // namespace lumora::screens
