// The platform boundary: everything the portable core needs from a windowing toolkit and web
// view, and no more. Only platform/<backend> implements it; only platform/<backend> includes
// toolkit headers.
//
// Threads. The UI thread is the thread that made the platform object. Each method below says
// whether another thread may call it:
//   [any thread]     safe anywhere; a call from another thread is carried out on the UI thread
//                    and waits for it (it "blocks") unless it says it only posts;
//   [UI thread]      the UI thread only.
// A blocked call gives up with its error/empty answer when the loop ends or when the Worker it
// runs on is asked to stop (platform/worker.hpp), so the UI thread may stop and join a Worker,
// even from a window event, while that Worker waits here. Callbacks into the core (hooks, posted
// work, message box answers) always run on the UI thread.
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
#include <utility>
#include <vector>

#include "core/command_result.hpp"
#include "core/json.hpp"

namespace lumora::platform {

using lumora::Result;

// The label of the main window, the only window whose pages may call the shell's commands.
inline constexpr std::string_view kMainWindowLabel = "main";

// Sentences every backend (and the fake) gives for the same failure.
inline constexpr std::string_view kWindowGone = "The window has been closed.";
inline constexpr std::string_view kAppEnded = "The application has ended.";
inline constexpr std::string_view kInvalidAppId =
    "The application identifier is not a folder name.";
inline std::string window_exists_text(std::string_view label) {
  return "A window labelled " + std::string(label) + " already exists.";
}

// An application identifier names per-user folders and the single-instance channel: 1 to 100 of
// A-Z a-z 0-9 . _ -, not starting with a dot (so never "." or "..", never a path).
inline bool valid_app_id(std::string_view id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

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
  // would not. Empty where the system names none: the core numbers such screens itself.
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;  // the system's primary monitor (at most one is)
  bool operator==(const Monitor&) const = default;
};

// Where a window stands, read in one go: a window is in place on a monitor when it is visible,
// full screen, and its position and size are the monitor's rectangle.
struct WindowPlace {
  bool visible = false;
  bool fullscreen = false;
  PhysicalPoint outer_position;
  PhysicalSize inner_size;
  bool operator==(const WindowPlace&) const = default;
};

// The steps of putting a window onto a monitor (Window::place_on_monitor). Between them the
// caller lets the window manager settle; the steps themselves never wait.
enum class PlaceStep {
  // A full-screen window only leaves full screen (left_fullscreen; ask again once the manager
  // has let go of it). Otherwise, while the monitor is connected (name and rectangle), the window
  // is moved and sized onto it and then shown, so the manager never places it anywhere first.
  Show,
  // Full screen on the monitor (as set_fullscreen_on).
  Fullscreen,
};

struct PlaceReport {
  bool monitor_connected = false;  // false: Show moved and showed nothing
  bool left_fullscreen = false;    // Show found the window full screen and only took it out
  WindowPlace place;               // after the step
};

// Who made a command call, learnt by the backend on the host side, never from the payload.
struct Caller {
  std::string window_label;  // the window whose web view holds the calling frame
  std::string frame_url;     // the calling frame's own current address
  bool main_frame = true;
};

// Answers one page call exactly once. A responder dropped unanswered answers with an error, so a
// page promise never hangs; answering twice is a programming error and is ignored.
// [any thread] The answer itself reaches the page from the UI thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;  // payload: JSON text or error
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  // A moved-from std::function is unspecified; exchange leaves the source answered.
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::exchange(other.sink_, nullptr);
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
    auto sink = std::exchange(sink_, nullptr);
    sink(ok, std::move(payload));
  }
  void drop() {
    if (sink_) answer(false, "The call was dropped.");
  }
  Sink sink_;
};

// A page call as a backend carries it: the name and argument text as the page sent them, and the
// caller as the backend learnt it. The core reads the text (shell::dispatch_page_call).
struct PageCall {
  std::string name;
  std::string args_text;
  Caller caller;
  Responder respond;
};
using PageCallHandler = std::function<void(PageCall&&)>;

// A page call once the core has read its arguments.
struct CommandCall {
  std::string name;
  Json args;  // always an object: anything else the page sent becomes {}
  Caller caller;
  Responder respond;
};

using CommandHandler = std::function<void(CommandCall&&)>;

// What a primary-button press in a page's drag region does; the core decides from the caller.
enum class DragAction { None, Move, ToggleMaximize };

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
  bool centered = false;                       // on the primary monitor
  // Not resizable: the user gets no handles. Where window managers read fixed size hints as
  // "never full screen" (mutter, KWin), an undecorated window keeps its hints free.
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool fullscreen = false;
  bool transparent = false;         // with the system backdrop, where the system has one
  bool title_follows_page = false;  // the window title follows the document title
  bool browser_keys = true;  // find, print, zoom, reload and history keys (page_host/keys.hpp);
                             // a window without them never prints, not even for its page
  std::string bootstrap_script;     // injected into every top-level document before its scripts
  PageHooks hooks;
};

// A window the core asked for. Handles stay valid after the native window has gone: every
// request then fails with kWindowGone and every query answers nullopt/false.
// Threads: label() and alive() never block. Every request and query is [any thread]: from
// another thread it runs on the UI thread and blocks until it has (or gives up, see the top).
// A handle may be dropped on any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool alive() const = 0;  // a snapshot: the window may go right after

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> focus() = 0;
  // Brings the window forward and focuses it for a launch of the program: `launch_token` is the
  // token that launch was given (empty: none). A desktop that refuses to hand the focus to a
  // program the user is not working in lets it through with the launcher's token. Backends
  // without such tokens keep this default.
  virtual Result<> focus_from_launch(const std::string& launch_token) {
    (void)launch_token;
    return focus();
  }
  virtual Result<> unminimize() = 0;
  virtual Result<> set_outer_position(PhysicalPoint position) = 0;
  virtual Result<> set_inner_size(PhysicalSize size) = 0;  // fails for a zero width or height
  virtual Result<> set_fullscreen(bool on) = 0;
  // Full screen (borderless, not a video mode change) on the listed monitor with this name and
  // top-left corner; on the monitor holding the window where none matches. Without a window
  // manager to ask, the window covers that monitor's rectangle. Backends that cannot pick a
  // monitor keep this default: full screen wherever the window now is.
  virtual Result<> set_fullscreen_on(const Monitor& monitor) {
    (void)monitor;
    return set_fullscreen(true);
  }
  // One step of putting the window on `monitor` (a monitor as monitors() listed it), reporting
  // where the window then is: one trip to the UI thread. The default is made of the requests
  // above and cannot tell whether the monitor is connected; backends do it in one go.
  virtual Result<PlaceReport> place_on_monitor(const Monitor& monitor, PlaceStep step);
  virtual Result<> set_maximized(bool on) = 0;
  virtual Result<> set_decorations(bool on) = 0;
  virtual Result<> set_title(const std::string& title) = 0;
  virtual Result<> close() = 0;

  virtual std::optional<PhysicalPoint> outer_position() const = 0;
  virtual std::optional<PhysicalSize> inner_size() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_fullscreen() const = 0;
  // All four above in one query (one trip); nullopt once the window has gone. The default asks
  // them one by one.
  virtual std::optional<WindowPlace> place() const;
  virtual bool is_maximized() const = 0;
  virtual bool has_decorations() const = 0;
  virtual std::optional<std::string> title() const = 0;

  virtual Result<> run_script(const std::string& js) = 0;  // fire and forget
  // Both also work on a view whose web process has ended: they start a new one.
  virtual Result<> navigate(const std::string& url) = 0;
  virtual Result<> reload() = 0;
  virtual std::optional<std::string> current_url() const = 0;
};

inline std::optional<WindowPlace> Window::place() const {
  const auto position = outer_position();
  const auto size = inner_size();
  if (!position || !size) return std::nullopt;
  return WindowPlace{is_visible(), is_fullscreen(), *position, *size};
}

inline Result<PlaceReport> Window::place_on_monitor(const Monitor& monitor, PlaceStep step) {
  PlaceReport report{.monitor_connected = true};
  Result<> done;
  if (step == PlaceStep::Fullscreen) {
    done = set_fullscreen_on(monitor);
  } else if (is_fullscreen()) {
    report.left_fullscreen = true;
    done = set_fullscreen(false);
  } else {
    done = set_outer_position({monitor.x, monitor.y});
    if (done) done = set_inner_size({monitor.width, monitor.height});
    if (done) done = show();
  }
  if (!done) return std::unexpected(done.error());
  auto now = place();
  if (!now) return std::unexpected(std::string(kWindowGone));
  report.place = *now;
  return report;
}

enum class WindowEvent { Created, Moved, Resized, Focused, Destroyed };

enum class MessageKind { Info, Warning };

struct MessageBox {
  std::string title;
  std::string text;
  bool ask = false;  // a question with two buttons instead of an OK message
  MessageKind kind = MessageKind::Info;
  // Labels of a question's accepting and declining buttons; empty: Yes and No.
  std::string accept_label, decline_label;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows --------------------------------------------------------------------------------
  // [any thread, blocks] Fails with kAppEnded once the loop has ended or is ending.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  // [any thread, never blocks] A live window, or null.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // [any thread, blocks] Empty when the loop has ended.
  virtual std::vector<Monitor> monitors() = 0;

  // Per-user folders: [any thread, never block] ---------------------------------------------
  // The per-user application data folder for `app_id` (on Linux $XDG_DATA_HOME/<app_id>).
  // An `app_id` that valid_app_id refuses fails with kInvalidAppId.
  virtual Result<std::filesystem::path> data_dir(std::string_view app_id) = 0;
  // The per-user configuration folder for `app_id` (on Linux $XDG_CONFIG_HOME/<app_id>).
  virtual Result<std::filesystem::path> config_dir(std::string_view app_id) = 0;
  // Where downloads go unless the core picks another place; the backend's own downloads use it.
  virtual Result<std::filesystem::path> downloads_dir() = 0;

  // Services: [any thread, only post] --------------------------------------------------------
  // Opens the address with the system's default handler; the outcome is not reported.
  virtual void open_external(const std::string& url) = 0;
  // `answer` runs later on the UI thread (true for OK/Yes).
  virtual void message_box(const MessageBox& box, std::function<void(bool)> answer) = 0;

  // Threads and time: [any thread, never block] ---------------------------------------------
  // The work runs on the UI thread, in order per posting thread; dropped (and freed, on
  // whichever thread ends the loop) if the loop ends first.
  virtual void post_to_ui(std::function<void()> work) = 0;
  virtual bool on_ui_thread() const = 0;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

}  // namespace lumora::platform
