// The presentation outputs: the audience and stage windows, the screen each belongs on, the
// placement threads and the watcher that keeps them there while monitors come and go.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.hpp"
#include "platform/platform.hpp"
#include "platform/worker.hpp"
#include "screens/screen_list.hpp"

namespace lumora::screens {

// Output kinds in the order screens_outputs reports them.
inline constexpr std::array<std::string_view, 2> kOutputKinds = {"audience", "stage"};

inline constexpr std::string_view kUnknownOutput = "Unknown output (use audience or stage).";
inline constexpr std::string_view kScreenNotConnected =
    "That screen isn't connected any more. Choose another one.";

// Exact, byte for byte: "Audience" or " stage" are not kinds.
bool is_output_kind(std::string_view kind);
std::string output_label(std::string_view kind);  // "output-" + kind
std::string output_title(std::string_view kind);  // "Lumora Audience", "Lumora Stage"
std::string output_page(std::string_view base_url, std::string_view kind);

// Whether the window is visible, full screen, and exactly on the screen's rectangle (outer
// position and inner size, physical pixels): the one state in which an output is in place.
bool covers_screen_exactly(const platform::WindowPlace& place, const ScreenEntry& screen);
// The same for a window, read in one trip (Window::place).
bool covers_screen_exactly(platform::Window& window, const ScreenEntry& screen);

// A new output window: hidden, unfocused, undecorated, not resizable, no task-bar entry,
// 1280x720. The page set-up (bootstrap script, page hooks) is the shell's to add.
platform::WindowOptions output_window_options(std::string_view base_url, std::string_view kind);

// The screen an output belongs on: an identifier and a name as screen entries carry them.
struct ChosenScreen {
  std::string id, name;
  bool operator==(const ChosenScreen&) const = default;
};

// The pauses of the placement sequence and the watcher's period. Tests shorten them.
struct Timing {
  std::chrono::milliseconds leave_fullscreen{900};  // after leaving full screen, before moving
  std::chrono::milliseconds settle{150};            // after moving, before full screen
  std::chrono::milliseconds watch_period{2000};
};

// Adds what every page window carries (bootstrap script, page hooks) to an output's options.
using PageSetup = std::function<void(platform::WindowOptions&)>;

// One per shell run (shell::run owns it and hands it to the commands). Commands, the
// window-destroyed rule and monitors_changed run on the UI thread; placement and watcher threads
// only make platform requests, which the platform carries out on the UI thread. The registry lock
// is taken only to read or write entries, never across a platform request or a pause.
class Outputs {
 public:
  explicit Outputs(Timing timing = {});
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // Before the first open. Without one, outputs get no bootstrap script or page hooks.
  void set_page_setup(PageSetup setup, std::string base_url);

  // screens_open_output: {kind, screen: <the entry used>}; placement runs on its own thread.
  CommandResult open_output(platform::Platform& platform, std::string_view kind,
                            std::string_view screen);
  // screens_close_output: null.
  CommandResult close_output(platform::Platform& platform, std::string_view kind);
  // screens_outputs: two status objects, audience first.
  CommandResult outputs(platform::Platform& platform);

  // A window of the shell has been destroyed: `main` closes both outputs; an output is forgotten.
  void window_destroyed(platform::Platform& platform, std::string_view label);

  // The platform reports that monitors came, went, moved or changed size. Hides at once, on the
  // UI thread, a shown output whose screen has gone or that no longer covers its screen exactly
  // (so it never shows on a screen that is not its own, while the window manager rescues it onto
  // another or while it keeps its old size), unless it is still full screen with its centre on
  // its screen (the window manager is fitting it), and wakes the watcher to place it again now.
  // A placement running meanwhile wakes the watcher again when it ends.
  void monitors_changed(platform::Platform& platform);

  // A window of the shell was moved or resized. An output shown full screen whose centre is no
  // longer on its own screen is hidden at once, on the UI thread: a window manager moves a
  // full-screen window off a monitor that goes away onto another (mutter, onto the operator's),
  // and tells the window before the monitor list says its monitor has gone. Left alone while a
  // placement of it runs.
  void window_moved(platform::Platform& platform, platform::Window& window);

  // Stops and joins every placement thread and the watcher; forgets the chosen screens. Safe on
  // the UI thread (workers waiting for it give up). Call before the platform goes.
  void shutdown();

  bool watcher_running() const { return watcher_flag_.load(); }
  uint64_t watchers_started() const { return watchers_started_.load(); }
  std::optional<ChosenScreen> chosen(std::string_view kind) const;

 private:
  struct Placement {
    std::string kind;
    platform::Worker worker;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void start_placement(platform::Platform& platform, std::string_view kind,
                       std::shared_ptr<platform::Window> window, ScreenEntry screen);
  void start_watcher(platform::Platform& platform);
  void watch(platform::Platform& platform, std::stop_token stop);
  void check(platform::Platform& platform, std::stop_token stop);
  // The placement sequence, then the focus back to the main window. False when stopped.
  bool place(platform::Platform& platform, platform::Window& window, const ScreenEntry& screen,
             std::stop_token stop);
  bool pause(std::stop_token stop, std::chrono::milliseconds duration);
  bool placing(std::string_view kind);  // a placement of this kind has not finished yet
  // Shown full screen with its centre on `screen`: a window manager fits a full-screen window
  // to its monitor's new size or place itself, a moment after the monitors change.
  static bool fitting(const platform::WindowPlace& place, const std::vector<ScreenEntry>& screens,
                      const ScreenEntry& screen);
  // While the window is fitting, waits a few settle pauses for it to cover the screen exactly.
  bool settles(platform::Window& window, const std::vector<ScreenEntry>& screens,
               const ScreenEntry& screen, std::stop_token stop);
  // The chosen screen of `kind` in the list: by identifier, then by name where one screen alone
  // has it (under Wayland GDK names monitors by model, which identical ones share); failing
  // both, the one listed screen at the remembered place and size, unless another output's
  // chosen screen is that one or it holds the main window. XWayland names a monitor that comes
  // back anew, where it was (XWAYLAND2 returns as XWAYLAND3).
  const ScreenEntry* locate(platform::Platform& platform, const std::vector<ScreenEntry>& screens,
                            std::string_view kind, const ChosenScreen& wanted) const;
  void wake_watcher();
  void forget(std::string_view kind, const std::optional<ChosenScreen>& only_if = std::nullopt);

  const Timing timing_;
  PageSetup page_setup_;
  std::string base_url_;

  mutable std::mutex registry_mutex_;  // the chosen-screen registry
  std::map<std::string, ChosenScreen, std::less<>> chosen_;

  std::atomic<bool> watcher_flag_{false};
  std::atomic<uint64_t> monitor_changes_{0};
  std::atomic<uint64_t> watchers_started_{0};

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;

  std::mutex workers_mutex_;  // the Worker objects below; never held while one is joined
  platform::Worker watcher_;
  std::vector<Placement> placements_;
};

}  // namespace lumora::screens
