// The platform boundary: everything the portable core needs from a windowing toolkit and web
// view, and no more. Only platform/<backend> implements it; only platform/<backend> includes
// toolkit headers. Every call is made on the UI thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace lumora::platform {

template <class T = void>
using Result = std::expected<T, std::string>;

// Geometry. Every size and position says its unit in its type and its box in its name.
//  - Units: physical pixels are the device's; logical pixels are physical ones divided by the
//    scale factor (GTK: the window's integer scale; Windows: its monitor's DPI / 96).
//  - Boxes: the outer box is the window with the frame the window manager draws around it (title
//    bar, borders); the inner box is the page area alone. Without a frame they are the same.
// A position is always the outer box's top-left corner and a size always the inner box's, for
// setting and reading alike, so a size or position read back can be set again unchanged.
struct LogicalPoint {
  int32_t x = 0, y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct LogicalSize {
  uint32_t width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPoint {
  int32_t x = 0, y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One connected monitor, in physical pixels of the virtual desktop.
struct Monitor {
  // The system's name for the monitor's connector (X11: the RandR output, "HDMI-1"; Windows: the
  // display device, "\\.\DISPLAY1"), which tells two identical screens apart where a model name
  // would not. Where the system names none: "Monitor " and the 1-based place in the list.
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;  // the system's primary monitor (at most one is)
};

// Who made a command call, learnt by the backend on the host side, never from the payload.
struct Caller {
  std::string window_label;  // the window whose web view holds the calling frame
  std::string frame_url;     // the calling frame's own current address
  bool main_frame = true;
};

// Answers one page call exactly once. A responder dropped unanswered answers with an error, so a
// page promise never hangs; answering twice is a programming error and is ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;  // payload: JSON text or error
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void resolve(const Json& value) { answer(true, to_canonical(value)); }
  // `json_text` must be one JSON value in canonical form, as resolve would have written it.
  void resolve_text(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string sentence) { answer(false, std::move(sentence)); }
  bool answered() const { return !sink_; }

 private:
  void answer(bool ok, std::string payload) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(ok, std::move(payload));
  }
  void drop() {
    if (sink_) answer(false, "The call was dropped.");
  }
  Sink sink_;
};

struct CommandCall {
  std::string name;
  Json args;  // the page's argument object (an object; the backend replaces anything else by {})
  Caller caller;
  Responder respond;
};

using CommandHandler = std::function<void(CommandCall&&)>;

// Sizes and positions as window.open features give them: logical pixels, x/y the outer box's
// corner (screenX/screenY), width/height the inner box.
struct NewWindowRequest {
  std::string url;
  std::optional<int32_t> x, y;
  std::optional<uint32_t> width, height;  // as the requesting page asked, where it asked
};

struct DownloadStart {
  std::string url;                      // the download's address
  std::filesystem::path proposed_path;  // the destination the web view proposed (empty: none)
};

struct WindowOptions;

// Per-window page handlers, decided by the core (navigation, new-window and download policy).
struct PageHooks {
  // true: load in place; false: cancel (the hook has already handed the address on if it should).
  std::function<bool(const std::string& url)> navigate;
  // A window the page asked for: options for a related pop-up window, or nullopt to refuse.
  // The backend builds the pop-up related to the requesting view and applies the request's size
  // and position; a failed build refuses the request.
  std::function<std::optional<WindowOptions>(const NewWindowRequest&)> new_window;
  // A starting download: where to save it. nullopt keeps the web view's own proposal (the
  // downloads folder is not known); the backend still never lets a download replace a file there.
  // A path names a file the hook has just created empty for this download: only that file may be
  // overwritten. An empty path: no free name could be reserved, and the download is cancelled.
  std::function<std::optional<std::filesystem::path>(const DownloadStart&)> download;
  // The web process behind the view has ended: it crashed or was killed (not ended on purpose by
  // the shell). The view is blank until it loads again; the answer says how. `current_url` is the
  // view's address when its process ended ("" when it had none).
  struct AfterCrash {
    bool reload = false;  // reload the current address in a new web process
    std::string load;     // otherwise, when not empty, load this address instead
  };
  std::function<AfterCrash(const std::string& current_url)> web_process_ended;
};

// What the window is created with. The saved window state, a pop-up's page and an output's
// placement may place it afterwards; the order is written in shell/window_state.hpp.
struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  std::optional<LogicalSize> inner_size;  // nullopt: the platform's default
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPoint> outer_position;  // nullopt with centered=false: the platform's choice
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool fullscreen = false;
  bool transparent = false;        // with the system backdrop, where the system has one
  bool title_follows_page = false; // the window title follows the document title
  std::string bootstrap_script;    // injected into every top-level document before its scripts
  PageHooks hooks;
};

// A window the core asked for. Handles stay valid after the native window has gone: every
// request then fails with an error and every query answers nullopt/false.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool alive() const = 0;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> focus() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> set_outer_position(PhysicalPoint position) = 0;
  virtual Result<> set_inner_size(PhysicalSize size) = 0;  // fails for a zero width or height
  virtual Result<> set_fullscreen(bool on) = 0;
  virtual Result<> set_maximized(bool on) = 0;
  virtual Result<> set_decorations(bool on) = 0;
  virtual Result<> set_title(const std::string& title) = 0;
  virtual Result<> close() = 0;

  virtual std::optional<PhysicalPoint> outer_position() const = 0;
  virtual std::optional<PhysicalSize> inner_size() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool has_decorations() const = 0;
  virtual std::optional<std::string> title() const = 0;

  virtual Result<> run_script(const std::string& js) = 0;  // fire and forget
  // Both also work on a view whose web process has ended: they start a new one.
  virtual Result<> navigate(const std::string& url) = 0;
  virtual Result<> reload() = 0;
  virtual std::optional<std::string> current_url() const = 0;
};

enum class WindowEvent { Created, Moved, Resized, Focused, Destroyed };

struct MessageBox {
  std::string title;
  std::string text;
  bool ask = false;  // Yes/No question instead of an OK message
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows --------------------------------------------------------------------------------
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  virtual std::vector<Monitor> monitors() = 0;

  // Per-user folders -----------------------------------------------------------------------
  // The per-user application data folder for `app_id` (on Linux $XDG_DATA_HOME/<app_id>).
  virtual Result<std::filesystem::path> data_dir(std::string_view app_id) = 0;
  // The per-user configuration folder for `app_id` (on Linux $XDG_CONFIG_HOME/<app_id>).
  virtual Result<std::filesystem::path> config_dir(std::string_view app_id) = 0;
  virtual Result<std::filesystem::path> downloads_dir() = 0;

  // Services -------------------------------------------------------------------------------
  // Opens the address with the system's default handler; the outcome is not reported.
  virtual void open_external(const std::string& url) = 0;
  // Non-blocking; `answer` runs later on the UI thread (true for OK/Yes).
  virtual void message_box(const MessageBox& box, std::function<void(bool)> answer) = 0;

  // Threads and time -----------------------------------------------------------------------
  // Safe from any thread. The work runs on the UI thread; dropped (and freed) if the loop ends.
  virtual void post_to_ui(std::function<void()> work) = 0;
  virtual bool on_ui_thread() const = 0;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

}  // namespace lumora::platform
