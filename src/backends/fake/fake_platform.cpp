/*
 * Simulates windows and a UI thread in memory by changing plain fields and recording what was
 * asked for, so a test can read back the effect of a call. Window requests and state reads hand
 * their work to FakeLoop::call, which runs it directly on the UI thread and otherwise queues it
 * until drain() picks it up. The check for a closed window is part of that work, so it sees the
 * state at the moment the work runs. Label lookups skip the loop and take a mutex instead, while
 * links and message boxes are posted without waiting.
 */
#include "backends/fake/fake_platform.hpp"

#include <algorithm>

namespace lumora::platform::fake {

void FakeLoop::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    return;  // `work` is freed on return, outside the lock
  }
  posted_.push_back(std::move(work));
}

bool FakeLoop::drain() {
  for (;;) {
    // The queue is swapped out so that work runs without the mutex held; a task calling post()
    // would otherwise deadlock. If A posts B, the first pass runs A, the second runs B, and the
    // third finds nothing and returns true. An end() called inside a task is noticed at the next
    // pass, so the rest of the current batch still runs.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      batch.swap(posted_);
    }
    if (batch.empty()) return true;
    for (auto& w : batch) {
      w();
      w = nullptr;  // freed as soon as it has run, as a real loop frees its sources
    }
  }
}

void FakeLoop::end() {
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a concurrent post() either lands in `pending` or
    // sees the flag and drops its work; nothing is left behind in the queue.
    ended_ = true;
    pending.swap(posted_);
  }
  // Freed outside the lock: freeing releases the callers waiting on them.
}

FakeWindow::FakeWindow(WindowOptions options, std::shared_ptr<FakeLoop> loop)
    : options_(std::move(options)), loop_(std::move(loop)) {
  visible = options_.visible;
  decorations = options_.decorations;
  fullscreen = options_.fullscreen;
  title_text = options_.title;
  url = options_.url;
  if (options_.inner_size) inner_sz = {options_.inner_size->width, options_.inner_size->height};
  if (options_.outer_position) outer_pos = {options_.outer_position->x, options_.outer_position->y};
}

Result<> FakeWindow::request(const char* name, const std::function<void()>& effect) {
  // A refused request changes nothing and leaves no entry in `requests`. The name is recorded
  // before the effect, so a first close() is listed and a second one gets kWindowGone.
  std::function<Result<>()> fn = [&]() -> Result<> {
    if (!alive_) return std::unexpected(std::string(kWindowGone));
    if (fail_requests) return std::unexpected(std::string(kFailedRequest));
    requests.emplace_back(name);
    effect();
    return {};
  };
  if (!loop_) return fn();
  return loop_->call<Result<>>(fn, std::unexpected(std::string(kWindowGone)));
}

template <class R>
R FakeWindow::query(const std::function<R()>& fn, R gone) const {
  // `gone` stands both for a closed window and for a call the loop gave up on, so callers cannot
  // tell the two apart. fail_requests does not affect reads.
  std::function<R()> guarded = [&]() -> R { return alive_ ? fn() : gone; };
  if (!loop_) return guarded();
  return loop_->call<R>(guarded, gone);
}

// The effect is pasted into a lambda that captures by reference, so it can use the method's
// parameters. A comma outside parentheses would split it into extra macro arguments.
#define LUMORA_FAKE_REQUEST(call, name, effect) \
  Result<> FakeWindow::call {                   \
    return request(name, [&] { effect; });      \
  }

LUMORA_FAKE_REQUEST(show(), "show", visible = true)
LUMORA_FAKE_REQUEST(hide(), "hide", visible = false)
LUMORA_FAKE_REQUEST(focus(), "focus", focused = true)
LUMORA_FAKE_REQUEST(unminimize(), "unminimize", minimized = false)
LUMORA_FAKE_REQUEST(set_outer_position(PhysicalPoint p), "set_outer_position", outer_pos = p)
LUMORA_FAKE_REQUEST(set_fullscreen(bool on), "set_fullscreen", fullscreen = on)
LUMORA_FAKE_REQUEST(set_maximized(bool on), "set_maximized", maximized = on)
LUMORA_FAKE_REQUEST(set_decorations(bool on), "set_decorations", decorations = on)
LUMORA_FAKE_REQUEST(set_title(const std::string& t), "set_title", title_text = t)
LUMORA_FAKE_REQUEST(run_script(const std::string& js), "run_script", scripts.push_back(js))
LUMORA_FAKE_REQUEST(navigate(const std::string& u), "navigate", url = u)
LUMORA_FAKE_REQUEST(reload(), "reload", (void)0)
LUMORA_FAKE_REQUEST(close(), "close", alive_ = false)
#undef LUMORA_FAKE_REQUEST

Result<> FakeWindow::set_inner_size(PhysicalSize s) {
  // Checked before the trip to the UI thread, so a size such as 0 by 600 gets this error even on a
  // closed window.
  if (s.width == 0 || s.height == 0) return std::unexpected("The window size must not be zero.");
  return request("set_inner_size", [&] { inner_sz = s; });
}

Result<> FakeWindow::set_fullscreen_on(const Monitor& m) {
  return request("set_fullscreen_on", [&] {
    fullscreen = true;
    outer_pos = {m.x, m.y};
    inner_sz = {m.width, m.height};
  });
}

Result<PlaceReport> FakeWindow::place_on_monitor(const Monitor& m, PlaceStep step) {
  PlaceReport report;
  auto effect = [&] {
    // A window made without a platform has no monitor list and treats the requested monitor as
    // connected.
    const auto connected = connected_monitors ? connected_monitors() : std::vector<Monitor>{m};
    report.monitor_connected = std::ranges::any_of(connected, [&](const Monitor& c) {
      return c.name == m.name && c.x == m.x && c.y == m.y && c.width == m.width &&
             c.height == m.height;
    });
    // This step does not depend on monitor_connected; the report still carries that flag for the
    // caller.
    if (step == PlaceStep::Fullscreen) {
      requests.emplace_back("set_fullscreen_on");
      fullscreen = true;
      outer_pos = {m.x, m.y};
      inner_sz = {m.width, m.height};
    } else if (fullscreen) {
      // Leaving full screen takes a call of its own and moves nothing. For a full-screen window
      // and a connected monitor at 1920,0, the first call clears the flag and sets
      // left_fullscreen; a second one moves the window there and shows it.
      requests.emplace_back("set_fullscreen");
      fullscreen = false;
      report.left_fullscreen = true;
    } else if (report.monitor_connected) {
      for (const char* name : {"set_outer_position", "set_inner_size", "show"})
        requests.emplace_back(name);
      outer_pos = {m.x, m.y};
      inner_sz = {m.width, m.height};
      visible = true;
    }
    report.place = WindowPlace{visible, fullscreen, outer_pos, inner_sz};
  };
  // Repeats the checks of request() instead of calling it, because one placement may record no
  // name, one or three.
  std::function<Result<>()> fn = [&]() -> Result<> {
    if (!alive_) return std::unexpected(std::string(kWindowGone));
    if (fail_requests) return std::unexpected(std::string(kFailedRequest));
    effect();
    return {};
  };
  auto done = loop_ ? loop_->call<Result<>>(fn, std::unexpected(std::string(kWindowGone))) : fn();
  if (!done) return std::unexpected(done.error());
  return report;
}

std::optional<WindowPlace> FakeWindow::place() const {
  return query<std::optional<WindowPlace>>(
      [&] {
        return std::optional(WindowPlace{visible, fullscreen, outer_pos, inner_sz});
      },
      std::nullopt);
}

std::optional<PhysicalPoint> FakeWindow::outer_position() const {
  return query<std::optional<PhysicalPoint>>([&] { return std::optional(outer_pos); },
                                             std::nullopt);
}
std::optional<PhysicalSize> FakeWindow::inner_size() const {
  return query<std::optional<PhysicalSize>>([&] { return std::optional(inner_sz); }, std::nullopt);
}
std::optional<std::string> FakeWindow::title() const {
  return query<std::optional<std::string>>([&] { return std::optional(title_text); }, std::nullopt);
}
std::optional<std::string> FakeWindow::current_url() const {
  return query<std::optional<std::string>>([&] { return std::optional(url); }, std::nullopt);
}
bool FakeWindow::is_visible() const {
  return query<bool>([&] { return visible; }, false);
}
bool FakeWindow::is_fullscreen() const {
  return query<bool>([&] { return fullscreen; }, false);
}
bool FakeWindow::is_maximized() const {
  return query<bool>([&] { return maximized; }, false);
}
bool FakeWindow::has_decorations() const {
  return query<bool>([&] { return decorations; }, false);
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(const WindowOptions& options) {
  std::function<Result<std::shared_ptr<Window>>()> fn = [&]() -> Result<std::shared_ptr<Window>> {
    if (fail_create_window) return std::unexpected(std::string(kFailedCreate));
    // Needed although this runs on the UI thread, since window() reads the map from whichever
    // thread calls it.
    std::lock_guard lock(windows_mutex_);
    if (auto it = windows_.find(options.label); it != windows_.end() && it->second->alive())
      return std::unexpected(window_exists_text(options.label));
    auto w = std::make_shared<FakeWindow>(options, loop_);
    // Reads monitors_list at each call, so a test can unplug a monitor after creating the window.
    // It holds a plain pointer, so the platform must outlive such calls.
    w->connected_monitors = [this] { return monitors_list; };
    // Replaces the entry of a closed window with the same label; closing alone does not remove it
    // from the map.
    windows_[options.label] = w;
    return w;
  };
  return loop_->call<Result<std::shared_ptr<Window>>>(fn, std::unexpected(std::string(kAppEnded)));
}

std::shared_ptr<Window> FakePlatform::find_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakePlatform::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second;
}

std::vector<Monitor> FakePlatform::monitors() {
  std::function<std::vector<Monitor>()> fn = [&] { return monitors_list; };
  // An ended loop gives an empty list, the same answer as having no monitors.
  return loop_->call<std::vector<Monitor>>(fn, {});
}

Result<std::filesystem::path> FakePlatform::data_dir(std::string_view app_id) {
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  if (data_dir_error) return std::unexpected(*data_dir_error);
  return root / "data" / app_id;
}
Result<std::filesystem::path> FakePlatform::config_dir(std::string_view app_id) {
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  return root / "config" / app_id;
}
Result<std::filesystem::path> FakePlatform::downloads_dir() {
  if (downloads_dir_error) return std::unexpected(*downloads_dir_error);
  return root / "downloads";
}

// Both only post from another thread, as the real ones do.
void FakePlatform::open_external(const std::string& url) {
  // The address is captured by value because the caller may have returned before the work runs.
  if (!on_ui_thread()) return post_to_ui([this, url] { opened.push_back(url); });
  opened.push_back(url);
}

void FakePlatform::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  if (!on_ui_thread()) {
    // Posts a call to this same method, which then takes the recording path below. The lambda is
    // mutable so that `answer` can be moved out of it.
    return post_to_ui(
        [this, box, answer = std::move(answer)]() mutable { message_box(box, std::move(answer)); });
  }
  // Box and answer share an index in the two lists; the callback is stored here, not called.
  boxes.push_back(box);
  box_answers.push_back(std::move(answer));
}

}  // namespace lumora::platform::fake
