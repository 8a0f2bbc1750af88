/*
 * Turns window events into a per-label map of window states and keeps that map in a JSON file
 * between runs. Each event first makes sure the file has been loaded; creation then applies the
 * saved entry and records the result, later changes update the entry in memory, and destruction
 * writes the whole map out. Reading is strict for each entry but tolerant of the file as a whole,
 * so one bad entry is dropped while its neighbours survive.
 */
#include "shell/window_state.hpp"

#include <expected>
#include <limits>

#include "config/build_settings.hpp"
#include "sys/files.hpp"

namespace lumora::shell {
namespace {

// Accepts an integer held as either signed or unsigned 64-bit and narrows it only if it fits T:
// for uint32_t, both -1 and 4294967296 give nullopt. T must not be uint64_t, because the range
// check would then convert a negative n to unsigned and let it through.
template <class T>
std::optional<T> int_member(const json::object& o, std::string_view key) {
  const Json* v = o.if_contains(key);
  if (!v) return std::nullopt;
  int64_t n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    n = static_cast<int64_t>(v->get_uint64());
  } else {
    return std::nullopt;
  }
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

std::optional<bool> bool_member(const json::object& o, std::string_view key) {
  const Json* v = o.if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<WindowState> parse_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.as_object();
  auto x = int_member<int32_t>(o, "x"), y = int_member<int32_t>(o, "y");
  auto w = int_member<uint32_t>(o, "width"), h = int_member<uint32_t>(o, "height");
  auto maximized = bool_member(o, "maximized"), visible = bool_member(o, "visible");
  auto decorations = bool_member(o, "decorations"), fullscreen = bool_member(o, "fullscreen");
  if (!x || !y || !w || !h || !maximized || !visible || !decorations || !fullscreen)
    return std::nullopt;
  // Positional: the order must match the field order of WindowState, and two swapped bools would
  // still compile.
  return WindowState{*x, *y, *w, *h, *maximized, *visible, *decorations, *fullscreen};
}

}  // namespace

namespace {

// Read to the same depth as every other state file: one label's odd member must not cost the
// other windows their state.
std::expected<WindowStates, JsonError> read_window_states(std::string_view text) {
  auto doc = read_json(text, kFileMaxDepth);
  if (!doc) return std::unexpected(doc.error());
  WindowStates states;
  // A root that is not an object counts as empty state, not as an error, so load leaves keep_file_
  // false and the next save replaces the file.
  if (!doc->is_object()) return states;
  for (const auto& [label, value] : doc->as_object())
    if (auto s = parse_entry(value)) states.emplace(std::string(label), *s);
  return states;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  // Every error collapses to an empty map here; load calls read_window_states directly because it
  // must tell TooDeep apart.
  return read_window_states(text).value_or(WindowStates{});
}

// The member names must match those in parse_entry, which rejects an entry lacking even one of the
// eight.
std::string serialize_window_states(const WindowStates& states) {
  json::object doc;
  for (const auto& [label, s] : states) {
    json::object o;
    o["x"] = s.x;
    o["y"] = s.y;
    o["width"] = s.width;
    o["height"] = s.height;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorations"] = s.decorations;
    o["fullscreen"] = s.fullscreen;
    doc[label] = std::move(o);
  }
  return to_canonical(doc);
}

bool on_some_monitor(const std::vector<platform::Monitor>& monitors, int32_t x, int32_t y) {
  for (const auto& m : monitors) {
    // Widened to 64 bits so that adding the width cannot overflow. The far edges are exclusive: a
    // monitor at 0 with width 1920 holds x = 1919 but not 1920.
    int64_t left = m.x, top = m.y;
    if (x >= left && x < left + int64_t(m.width) && y >= top && y < top + int64_t(m.height))
      return true;
  }
  return false;
}

void WindowStateService::load(platform::Platform& platform) {
  if (loaded_) return;
  // Set before reading, so a failed read is not retried and a later call cannot replace states
  // remembered since.
  loaded_ = true;
  auto dir = platform.config_dir(build::kAppId);
  if (!dir) return;
  auto text = sys::read_file(*dir / kWindowStateFile);
  if (!text) return;
  auto states = read_window_states(*text);
  if (states) {
    states_ = std::move(*states);
  } else if (states.error() == JsonError::TooDeep) {
    // Possibly good state this build cannot read: not written over.
    keep_file_ = true;
  }
}

// Writes states_ as it stands without loading first, so calling this before load would replace the
// file with an empty map.
platform::Result<> WindowStateService::save(platform::Platform& platform) {
  // Reports success although nothing is written.
  if (keep_file_) return {};
  auto dir = platform.config_dir(build::kAppId);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = sys::create_directories(*dir); !made) return made;
  return sys::replace_file(*dir / kWindowStateFile, *dir / (std::string(kWindowStateFile) + ".tmp"),
                           serialize_window_states(states_));
}

void WindowStateService::restore(platform::Platform& platform, platform::Window& window,
                                 const WindowState& saved) {
  // Requests are best effort: a refused one leaves the window as the platform made it.
  if (window.has_decorations() != saved.decorations)
    (void)window.set_decorations(saved.decorations);
  // A zero size means the size was never obtained when the entry was first made.
  if (saved.width > 0 && saved.height > 0)
    (void)window.set_inner_size({saved.width, saved.height});
  auto monitors = platform.monitors();
  if (on_some_monitor(monitors, saved.x, saved.y)) {
    (void)window.set_outer_position({saved.x, saved.y});
  } else if (!monitors.empty()) {
    const auto& m = monitors.front();
    // A window 800 wide on a monitor at 1920 spanning 1920 gets offset 560, so x = 2480. One 2560
    // wide would get -320, which is raised to 0 to keep its left edge on the monitor.
    auto centre = [](int32_t origin, uint32_t span, uint32_t size) {
      int64_t offset = (int64_t(span) - int64_t(size)) / 2;
      return static_cast<int32_t>(origin + std::max<int64_t>(offset, 0));
    };
    (void)window.set_outer_position(
        {centre(m.x, m.width, saved.width), centre(m.y, m.height, saved.height)});
  }
  // Asked for after size and position, so the normal frame is requested first. A saved false is
  // not applied.
  if (saved.maximized) (void)window.set_maximized(true);
  if (saved.fullscreen) (void)window.set_fullscreen(true);
  // Visibility stays the creator's: hiding would leave a window hidden at its last save out of
  // reach on every later run, and showing would put up a window created hidden (an output, a
  // pop-up waiting for its page) before whoever placed it is done.
}

void WindowStateService::remember(platform::Window& window) {
  if (!window.alive()) return;
  auto [it, fresh] = states_.try_emplace(window.label());
  WindowState& s = it->second;
  s.maximized = window.is_maximized();
  s.fullscreen = window.is_fullscreen();
  s.visible = window.is_visible();
  s.decorations = window.has_decorations();
  // The normal geometry is what a later run restores; a maximised or full-screen frame is not it.
  if (fresh || (!s.maximized && !s.fullscreen)) {
    if (auto p = window.outer_position()) s.x = p->x, s.y = p->y;
    if (auto z = window.inner_size()) s.width = z->width, s.height = z->height;
  }
}

void WindowStateService::on_window_event(platform::Platform& platform, platform::Window& window,
                                         platform::WindowEvent event) {
  load(platform);
  switch (event) {
    case platform::WindowEvent::Created:
      if (auto it = states_.find(window.label()); it != states_.end()) {
        // A copy, because remember writes to this same entry and would change the values
        // mid-restore if a request raised an event at once.
        WindowState saved = it->second;
        restore(platform, window, saved);
      }
      // Runs after restore, so the entry holds what the window reports, and a label not seen
      // before gets its first entry.
      remember(window);
      break;
    case platform::WindowEvent::Moved:
    case platform::WindowEvent::Resized:
    case platform::WindowEvent::Focused:
      remember(window);
      break;
    case platform::WindowEvent::Destroyed:
      (void)save(platform);
      break;
  }
}

}  // namespace lumora::shell
