// In-memory platform for unit tests: windows, monitors, folders, opener, dialogs and a settable
// clock. Nothing here touches a display.
#pragma once

#include <map>
#include <mutex>

#include "platform/platform.hpp"

namespace lumora::platform::fake {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options);
  const std::string& label() const override { return options_.label; }
  bool alive() const override { return alive_; }
  Result<> show() override;
  Result<> hide() override;
  Result<> focus() override;
  Result<> unminimize() override;
  Result<> set_outer_position(PhysicalPoint p) override;
  Result<> set_inner_size(PhysicalSize s) override;
  Result<> set_fullscreen(bool on) override;
  Result<> set_maximized(bool on) override;
  Result<> set_decorations(bool on) override;
  Result<> set_title(const std::string& title) override;
  Result<> close() override;
  std::optional<PhysicalPoint> outer_position() const override;
  std::optional<PhysicalSize> inner_size() const override;
  bool is_visible() const override { return alive_ && visible; }
  bool is_fullscreen() const override { return alive_ && fullscreen; }
  bool is_maximized() const override { return alive_ && maximized; }
  bool has_decorations() const override { return alive_ && decorations; }
  std::optional<std::string> title() const override;
  Result<> run_script(const std::string& js) override;
  Result<> navigate(const std::string& url) override;
  Result<> reload() override;
  std::optional<std::string> current_url() const override;

  const WindowOptions& options() const { return options_; }

  // Test state, readable and settable directly.
  bool visible = true, focused = false, minimized = false, fullscreen = false, maximized = false;
  bool decorations = true;
  // Geometry as the window state sees it: scale 1, so the logical sizes and positions of
  // WindowOptions carry over as physical ones.
  PhysicalPoint outer_pos{};
  PhysicalSize inner_sz{800, 600};
  std::string title_text, url;
  std::vector<std::string> scripts;    // run_script calls, in order
  std::vector<std::string> requests;   // "show", "focus", "unminimize", ... in order
  bool fail_requests = false;          // every request fails with "window request failed"

 private:
  Result<> request(const char* name);
  WindowOptions options_;
  bool alive_ = true;
};

class FakePlatform final : public Platform {
 public:
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::vector<Monitor> monitors() override { return monitors_list; }
  Result<std::filesystem::path> data_dir(std::string_view app_id) override;
  Result<std::filesystem::path> config_dir(std::string_view app_id) override;
  Result<std::filesystem::path> downloads_dir() override;
  void open_external(const std::string& url) override { opened.push_back(url); }
  void message_box(const MessageBox& box, std::function<void(bool)> answer) override;
  void post_to_ui(std::function<void()> work) override;
  bool on_ui_thread() const override { return true; }
  std::chrono::system_clock::time_point now() const override { return clock; }

  // Runs the work posted so far (and any it posts in turn).
  void drain();
  std::shared_ptr<FakeWindow> window(std::string_view label);

  // Test state.
  std::filesystem::path root;  // data/, config/ and downloads/ live below it
  std::optional<std::string> data_dir_error, downloads_dir_error;
  bool fail_create_window = false;
  std::vector<Monitor> monitors_list{{"FAKE-1", 0, 0, 1920, 1080, 1.0, true}};
  std::vector<std::string> opened;
  std::vector<MessageBox> boxes;
  std::vector<std::function<void(bool)>> box_answers;
  std::chrono::system_clock::time_point clock{};

 private:
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace lumora::platform::fake
