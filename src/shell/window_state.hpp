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
  uint32_t width = 0, height = 0;  // inner size, physical pixels
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// Missing, unreadable or broken text reads as no state; an entry with a missing or mistyped
// member is skipped on its own. Nesting up to kFileMaxDepth reads.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// Whether the point lies on one of the monitors.
bool on_some_monitor(const std::vector<platform::Monitor>& monitors, int32_t x, int32_t y);

// Who places a window, in this order; where two of them set the same thing, the later wins:
//  1. its creator, through WindowOptions (size, position or centring, decorations, visibility);
//  2. the saved state of its label, for every label, on Created, before the window is first
//     shown: size, position, maximised, full screen, decorations. Never its visibility: a window
//     created hidden stays hidden (an output must not flash up at its old place before it is
//     placed), and one created visible is never hidden;
//  3. a pop-up's page: the size and position it asked for in window.open, applied by the backend
//     when the page is ready to be shown, just before it shows the window;
//  4. an output window's own placement sequence: created hidden, then moved onto its screen, made
//     full screen and shown by the outputs code, after Created.
// What the user then does to the window is remembered and written back for the next run.

// One per application, owned by whoever registers the window-event handler. Runs on the UI thread.
class WindowStateService {
 public:
  // Created: restores the saved state of the window's label as in step 2 above (a position on no
  // connected monitor is replaced by centring on the first monitor). Moved/Resized/Focused:
  // remembers the state, the geometry only while the window is neither maximised nor full
  // screen. Destroyed: writes the file (the window can no longer be asked, so what was
  // remembered is written).
  void on_window_event(platform::Platform& platform, platform::Window& window,
                       platform::WindowEvent event);

  // Writes every remembered window atomically; creates the folder. A file nested deeper than
  // kFileMaxDepth is never written over (it may hold state this build cannot read).
  platform::Result<> save(platform::Platform& platform);
  // Reads the file once; later calls do nothing.
  void load(platform::Platform& platform);

  const WindowStates& states() const { return states_; }

 private:
  void restore(platform::Platform& platform, platform::Window& window, const WindowState& saved);
  void remember(platform::Window& window);

  bool loaded_ = false;
  bool keep_file_ = false;
  WindowStates states_;
};

}  // namespace lumora::shell
