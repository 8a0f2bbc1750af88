/*
 * Keeps windows, folders, dialogs and posted work in plain memory, so a test can set them up and
 * read them back. FakePlatform shares ownership of its windows through a map keyed by label and
 * finds only live ones. A window change goes through request(), which refuses it or logs it before
 * the matching field changes. Posted work waits for drain(), and dialog answers wait for the test
 * to call them.
 */
#include "platform/fake/fake_platform.hpp"

namespace lumora::platform::fake {

FakeWindow::FakeWindow(WindowOptions options) : options_(std::move(options)) {
  visible = options_.visible;
  decorations = options_.decorations;
  fullscreen = options_.fullscreen;
  title_text = options_.title;
  url = options_.url;
  // Without a size or position the defaults stay: 800 by 600 at 0,0.
  if (options_.inner_size) inner_sz = {options_.inner_size->width, options_.inner_size->height};
  if (options_.outer_position) outer_pos = {options_.outer_position->x, options_.outer_position->y};
}

Result<> FakeWindow::request(const char* name) {
  // A closed window reports that first, even with fail_requests set; a refused call leaves no
  // entry in requests.
  if (!alive_) return std::unexpected("the window has been closed");
  if (fail_requests) return std::unexpected("window request failed");
  requests.emplace_back(name);
  return {};
}

// The effect runs only once request() has accepted the call, so a failed call leaves the state as
// it was.
#define LUMORA_FAKE_REQUEST(call, name, effect) \
  Result<> FakeWindow::call {                   \
    auto r = request(name);                     \
    if (r) { effect; }                          \
    return r;                                   \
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
#undef LUMORA_FAKE_REQUEST

Result<> FakeWindow::set_inner_size(PhysicalSize s) {
  // Checked before request(), so 0 by 600 is refused without being logged, and with this error
  // even on a closed window.
  if (s.width == 0 || s.height == 0) return std::unexpected("The window size must not be zero.");
  auto r = request("set_inner_size");
  if (r) inner_sz = s;
  return r;
}

Result<> FakeWindow::close() {
  auto r = request("close");
  // A refused close leaves the window alive; after a successful one, a second close fails.
  if (r) alive_ = false;
  return r;
}

std::optional<PhysicalPoint> FakeWindow::outer_position() const {
  return alive_ ? std::optional(outer_pos) : std::nullopt;
}
std::optional<PhysicalSize> FakeWindow::inner_size() const {
  return alive_ ? std::optional(inner_sz) : std::nullopt;
}
std::optional<std::string> FakeWindow::title() const {
  return alive_ ? std::optional(title_text) : std::nullopt;
}
std::optional<std::string> FakeWindow::current_url() const {
  return alive_ ? std::optional(url) : std::nullopt;
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(const WindowOptions& options) {
  if (fail_create_window) return std::unexpected("could not create the window");
  // Closed windows stay in the map, so their label is free again and the new window replaces the
  // old entry.
  if (auto it = windows_.find(options.label); it != windows_.end() && it->second->alive())
    return std::unexpected("a window labelled " + options.label + " already exists");
  auto w = std::make_shared<FakeWindow>(options);
  windows_[options.label] = w;
  return w;
}

std::shared_ptr<Window> FakePlatform::find_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakePlatform::window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->alive()) return nullptr;
  return it->second;
}

Result<std::filesystem::path> FakePlatform::data_dir(std::string_view app_id) {
  if (data_dir_error) return std::unexpected(*data_dir_error);
  return root / "data" / app_id;
}
Result<std::filesystem::path> FakePlatform::config_dir(std::string_view app_id) {
  return root / "config" / app_id;
}
Result<std::filesystem::path> FakePlatform::downloads_dir() {
  if (downloads_dir_error) return std::unexpected(*downloads_dir_error);
  return root / "downloads";
}

void FakePlatform::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  // Both lists grow together: box_answers[i] belongs to boxes[i].
  boxes.push_back(box);
  box_answers.push_back(std::move(answer));
}

void FakePlatform::post_to_ui(std::function<void()> work) {
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(work));
}

void FakePlatform::drain() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(posted_mutex_);
      // Swapping the batch out frees the lock before the work runs, so that work may post more
      // without deadlock. If A in the batch A, B posts C, the order is A, B, C, with C in the next
      // round; work that keeps reposting itself keeps this loop going.
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& w : batch) w();
  }
}

}  // namespace lumora::platform::fake
