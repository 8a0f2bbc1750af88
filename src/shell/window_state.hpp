// Remembers each window's size, position and state across runs, by label, in
// .window-state.json in the per-user configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::shell {

struct WindowState {
  int32_t x = 0, y = 0;            // outer position, physical pixels
  uint32_t width = 0, height = 0;  // outer size, physical pixels
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// Missing, unreadable or broken text reads as no state; an entry with a missing or mistyped
// member is skipped on its own.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// Whether the point lies on one of the monitors.
bool on_some_monitor(const std::vector<platform::Monitor>& monitors, int32_t x, int32_t y);

// One per application, owned by whoever registers the window-event handler. Runs on the UI thread.
class WindowStateService {
 public:
  // Created: restores the saved state of the window's label (a position on no connected monitor
  // is replaced by centring on the first monitor). Moved/Resized/Focused: remembers the state,
  // the geometry only while the window is neither maximised nor full screen. Destroyed: writes
  // the file (the window can no longer be asked, so what was remembered is written).
  void on_window_event(platform::Platform& platform, platform::Window& window,
                       platform::WindowEvent event);

  // Writes every remembered window atomically; creates the folder.
  platform::Result<> save(platform::Platform& platform);
  // Reads the file once; later calls do nothing.
  void load(platform::Platform& platform);

  const WindowStates& states() const { return states_; }

 private:
  void restore(platform::Platform& platform, platform::Window& window, const WindowState& saved);
  void remember(platform::Window& window);

  bool loaded_ = false;
  WindowStates states_;
};

}  // namespace lumora::shell
