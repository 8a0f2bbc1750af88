// In-memory platform for unit tests: windows, monitors, folders, opener, dialogs and a settable
// clock. Nothing here touches a display. It keeps the threads contract of platform.hpp: the thread
// that made it is the UI thread, whose "loop" is drain(); a window request, create_window or
// monitors() from another thread waits until the UI thread drains it, and gives up like the real
// one when the loop ends (end_loop()) or its Worker is asked to stop.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"
#include "platform/worker.hpp"

namespace lumora::platform::fake {

// The fake's UI thread and its queue of posted work.
class FakeLoop : public std::enable_shared_from_this<FakeLoop> {
 public:
  FakeLoop() : ui_thread_(std::this_thread::get_id()) {}
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  void post(std::function<void()> work);
  // UI thread: runs the work posted so far and any it posts in turn; false after end().
  bool drain();
  // Frees pending work unrun, releasing waiting callers; later posts are freed at once.
  void end();
  template <class R>
  R call(const std::function<R()>& fn, R gave_up);
  // Calls from other threads that waited for the UI thread (trips), so far.
  std::atomic<int> trips{0};

 private:
  const std::thread::id ui_thread_;
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::function<void()>> posted_;
};

class FakeWindow final : public Window {
 public:
  // Without a loop every call runs on the calling thread.
  explicit FakeWindow(WindowOptions options, std::shared_ptr<FakeLoop> loop = nullptr);
  const std::string& label() const override { return options_.label; }
  bool alive() const override { return alive_; }
  Result<> show() override;
  Result<> hide() override;
  Result<> focus() override;
  Result<> unminimize() override;
  Result<> set_outer_position(PhysicalPoint p) override;
  Result<> set_inner_size(PhysicalSize s) override;
  Result<> set_fullscreen(bool on) override;
  // As a window manager does: full screen, covering that monitor.
  Result<> set_fullscreen_on(const Monitor& monitor) override;
  // One trip, recording the requests it stands for ("set_fullscreen", "set_outer_position",
  // "set_inner_size", "show", "set_fullscreen_on"); the monitor is connected while the
  // platform's monitors_list holds it (name and rectangle).
  Result<PlaceReport> place_on_monitor(const Monitor& monitor, PlaceStep step) override;
  std::optional<WindowPlace> place() const override;
  Result<> set_maximized(bool on) override;
  Result<> set_decorations(bool on) override;
  Result<> set_title(const std::string& title) override;
  Result<> close() override;
  std::optional<PhysicalPoint> outer_position() const override;
  std::optional<PhysicalSize> inner_size() const override;
  bool is_visible() const override;
  bool is_fullscreen() const override;
  bool is_maximized() const override;
  bool has_decorations() const override;
  std::optional<std::string> title() const override;
  Result<> run_script(const std::string& js) override;
  Result<> navigate(const std::string& url) override;
  Result<> reload() override;
  std::optional<std::string> current_url() const override;

  const WindowOptions& options() const { return options_; }

  // Test state, readable and settable directly on the UI thread.
  bool visible = true, focused = false, minimized = false, fullscreen = false, maximized = false;
  bool decorations = true;
  // Geometry as the window state sees it: scale 1, so the logical sizes and positions of
  // WindowOptions carry over as physical ones.
  PhysicalPoint outer_pos{};
  PhysicalSize inner_sz{800, 600};
  std::string title_text, url;
  std::vector<std::string> scripts;   // run_script calls, in order
  std::vector<std::string> requests;  // "show", "focus", "unminimize", ... in order
  bool fail_requests = false;         // every request fails with kFailedRequest
  // The monitors connected now (UI thread); set by the platform that made the window.
  std::function<std::vector<Monitor>()> connected_monitors;

  static constexpr std::string_view kFailedRequest = "window request failed";

 private:
  Result<> request(const char* name, const std::function<void()>& effect);
  template <class R>
  R query(const std::function<R()>& fn, R gone) const;
  WindowOptions options_;
  std::shared_ptr<FakeLoop> loop_;
  std::atomic<bool> alive_{true};
};

class FakePlatform final : public Platform {
 public:
  FakePlatform() : loop_(std::make_shared<FakeLoop>()) {}
  ~FakePlatform() override { loop_->end(); }

  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  Result<std::filesystem::path> data_dir(std::string_view app_id) override;
  Result<std::filesystem::path> config_dir(std::string_view app_id) override;
  Result<std::filesystem::path> downloads_dir() override;
  void open_external(const std::string& url) override;
  void message_box(const MessageBox& box, std::function<void(bool)> answer) override;
  void post_to_ui(std::function<void()> work) override { loop_->post(std::move(work)); }
  bool on_ui_thread() const override { return loop_->on_ui_thread(); }
  std::chrono::system_clock::time_point now() const override { return clock; }

  // UI thread: runs the work posted so far (and any it posts in turn), as the loop would.
  void drain() { loop_->drain(); }
  // The loop has ended: pending work is freed unrun and waiting workers give up.
  void end_loop() { loop_->end(); }
  std::shared_ptr<FakeWindow> window(std::string_view label);
  // Calls from other threads that waited for the UI thread, so far.
  int trips() const { return loop_->trips.load(); }

  // Test state.
  std::filesystem::path root;  // data/, config/ and downloads/ live below it
  std::optional<std::string> data_dir_error, downloads_dir_error;
  bool fail_create_window = false;
  std::vector<Monitor> monitors_list{{"FAKE-1", 0, 0, 1920, 1080, 1.0, true}};
  std::vector<std::string> opened;
  std::vector<MessageBox> boxes;
  std::vector<std::function<void(bool)>> box_answers;
  std::chrono::system_clock::time_point clock{};

  static constexpr std::string_view kFailedCreate = "could not create the window";

 private:
  std::shared_ptr<FakeLoop> loop_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

template <class R>
R FakeLoop::call(const std::function<R()>& fn, R gave_up) {
  if (on_ui_thread()) return fn();
  trips.fetch_add(1);
  return wait_for_ui<R>([this](std::function<void()> work) { post(std::move(work)); }, fn,
                        std::move(gave_up));
}

}  // namespace lumora::platform::fake
