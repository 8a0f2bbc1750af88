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

// One connected monitor, in physical pixels.
struct Monitor {
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
};

struct Point {
  int32_t x = 0, y = 0;
};
struct Size {
  uint32_t width = 0, height = 0;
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

struct NewWindowRequest {
  std::string url;
  std::optional<int32_t> x, y;
  std::optional<uint32_t> width, height;  // as the requesting page asked, where it asked
};

struct DownloadStart {
  std::string url;            // the download's address
  std::string proposed_path;  // the destination the web view proposed ("" when none)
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
  // A starting download: the destination to use instead of the proposed one, or nullopt to keep
  // it. `reserved` is true when the returned path was created empty by the hook for this download
  // (the backend may then let the download overwrite it, and only it).
  struct Destination {
    std::filesystem::path path;
    bool reserved = false;
  };
  std::function<std::optional<Destination>(const DownloadStart&)> download;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  std::optional<Size> inner_size;  // logical pixels; nullopt: the platform's default
  std::optional<Size> min_inner_size;
  std::optional<Point> position;   // nullopt with centered=false: the platform's choice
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
  virtual Result<> set_position(Point physical) = 0;
  virtual Result<> set_size(Size physical) = 0;
  virtual Result<> set_fullscreen(bool on) = 0;
  virtual Result<> set_maximized(bool on) = 0;
  virtual Result<> set_decorations(bool on) = 0;
  virtual Result<> set_title(const std::string& title) = 0;
  virtual Result<> close() = 0;

  virtual std::optional<Point> position() const = 0;  // physical, outer
  virtual std::optional<Size> size() const = 0;       // physical, outer
  virtual bool is_visible() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool has_decorations() const = 0;
  virtual std::optional<std::string> title() const = 0;

  virtual Result<> run_script(const std::string& js) = 0;  // fire and forget
  virtual Result<> navigate(const std::string& url) = 0;
  virtual std::optional<std::string> current_url() const = 0;
};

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
