/*
 * Turns the platform's monitor list into screen entries and finds entries in such a list again.
 * Each query builds a fresh list, and the lookups return pointers into the list they are given, so
 * that vector must outlive the result and stay unchanged. An entry's identifier changes when its
 * monitor moves or changes size, which is why find_screen can fall back to the name.
 */
#include "screens/screen_list.hpp"

#include <algorithm>
#include <cmath>

namespace lumora::screens {

std::string screen_id(std::string_view name, int32_t x, int32_t y, uint32_t width,
                      uint32_t height) {
  return std::string(name) + "|" + std::to_string(x) + "," + std::to_string(y) + "|" +
         std::to_string(width) + "x" + std::to_string(height);
}

Json to_json(const ScreenEntry& e) {
  // JSON has no form for NaN or infinity, hence the null scale.
  return json::object{
      {"height", e.height},
      {"id", e.id},
      {"name", e.name},
      {"primary", e.primary},
      {"scale", std::isfinite(e.scale) ? Json(e.scale) : Json(nullptr)},
      {"width", e.width},
      {"x", e.x},
      {"y", e.y},
  };
}

namespace {
bool blank(std::string_view s) {
  // An empty name counts as blank too, since all_of holds for an empty range.
  return std::ranges::all_of(s, [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}
}  // namespace

std::vector<ScreenEntry> entries_from_monitors(const std::vector<platform::Monitor>& monitors) {
  const platform::Monitor* primary = nullptr;
  for (const auto& m : monitors) {
    if (m.primary) {
      primary = &m;
      break;
    }
  }
  std::vector<ScreenEntry> out;
  out.reserve(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    ScreenEntry e;
    e.name = blank(m.name) ? "Screen " + std::to_string(i + 1) : m.name;
    e.x = m.x;
    e.y = m.y;
    e.width = m.width;
    e.height = m.height;
    e.scale = m.scale;
    e.primary = primary && primary->x == m.x && primary->y == m.y;
    // Built after the blank name is replaced, so a nameless second monitor gets an identifier such
    // as "Screen 2|1920,0|1920x1080".
    e.id = screen_id(e.name, e.x, e.y, e.width, e.height);
    e.monitor = m;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ScreenEntry> list_screens(platform::Platform& platform) {
  return entries_from_monitors(platform.monitors());
}

const ScreenEntry* find_screen(const std::vector<ScreenEntry>& screens, std::string_view id,
                               std::string_view name) {
  // The whole list is searched by identifier first, so an exact match wins over an earlier entry
  // that only shares the name.
  for (const auto& s : screens)
    if (s.id == id) return &s;
  if (name.empty()) return nullptr;
  for (const auto& s : screens)
    if (s.name == name) return &s;
  return nullptr;
}

const ScreenEntry* screen_at(const std::vector<ScreenEntry>& screens, int64_t x, int64_t y) {
  for (const auto& s : screens) {
    // Widened to 64 bits because int32_t plus uint32_t is unsigned: -2560 + 1920 would give
    // 4294966656 instead of -640.
    if (x >= s.x && y >= s.y && x < int64_t(s.x) + s.width && y < int64_t(s.y) + s.height)
      return &s;
  }
  return nullptr;
}

}  // namespace lumora::screens
