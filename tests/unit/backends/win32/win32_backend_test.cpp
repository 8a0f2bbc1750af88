// The Win32 backend's loop, UI queue and start-up failure, under wine (no WebView2 runtime there).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <windows.h>

#include "backends/win32/webview/win32_app.hpp"
#include "platform/worker.hpp"

namespace lumora::platform::win32 {
namespace {

// Each test claims its own single-instance name, so none finds an earlier one still running.
std::string app_id(const char* name) { return std::string("test.lumora.backend.") + name; }

TEST(Win32Backend, AQuitBeforeRunEndsItAtOnceWithThatStatus) {
  auto app = make_win32_app();
  bool setup_ran = false;
  AppHooks hooks;
  hooks.app_id = app_id("quit");
  hooks.setup = [&]() -> Result<> {
    setup_ran = true;
    return {};
  };
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  app->quit(7);
  app->quit(9);  // the first quit wins
  EXPECT_EQ(app->run(), 7);
  EXPECT_FALSE(setup_ran);
}

TEST(Win32Backend, PostedWorkRunsOnTheUiThreadInOrderAndAWorkerCanEndTheLoop) {
  auto app = make_win32_app();
  std::vector<int> seen;
  std::atomic<bool> all_on_ui{true};
  Worker worker;
  AppHooks hooks;
  hooks.app_id = app_id("post");
  hooks.setup = [&]() -> Result<> {
    worker = Worker([&](std::stop_token) {
      for (int i = 0; i < 200; ++i)
        app->post_to_ui([&, i] {
          if (!app->on_ui_thread()) all_on_ui = false;
          seen.push_back(i);
        });
      app->post_to_ui([&] { app->quit(3); });
    });
    return {};
  };
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  EXPECT_EQ(app->run(), 3);
  worker.stop_and_join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(all_on_ui);
}

// The updater's restart on Windows: the installer waits for this process and starts the new
// version, so restarting into no program only ends the loop, from a worker as the updater does.
TEST(Win32Backend, RestartIntoNoProgramEndsTheLoop) {
  auto app = make_win32_app();
  Result<> restarted = std::unexpected(std::string("not called"));
  Worker worker;
  AppHooks hooks;
  hooks.app_id = app_id("restart");
  hooks.setup = [&]() -> Result<> {
    worker = Worker([&](std::stop_token) { restarted = app->restart_into({}); });
    return {};
  };
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  EXPECT_EQ(app->run(), 0);
  worker.stop_and_join();
  EXPECT_TRUE(restarted) << restarted.error();
}

// The system broadcasts WM_DISPLAYCHANGE to top-level windows when a monitor comes, goes or
// changes mode; the core's hook hears it once per broadcast, with or without a shell window.
// The broadcast is made to this process's top-level windows only: other programs sharing the
// wine desktop (wine's own desktop window included) must not see a change that did not happen.
BOOL CALLBACK send_display_change(HWND hwnd, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == GetCurrentProcessId())
    SendMessageW(hwnd, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 1024));
  return TRUE;
}

TEST(Win32Backend, ADisplayChangeReachesTheMonitorsHookOnTheUiThread) {
  auto app = make_win32_app();
  int heard = 0;
  bool on_ui = true;
  AppHooks hooks;
  hooks.app_id = app_id("display");
  hooks.on_monitors_changed = [&] {
    ++heard;
    on_ui = on_ui && app->on_ui_thread();
  };
  hooks.setup = [&]() -> Result<> {
    app->post_to_ui([&] {
      EnumWindows(send_display_change, 0);
      app->quit(0);
    });
    return {};
  };
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(on_ui);
}

// No runtime (or no loader beside the test program): the window is refused with a sentence that
// names WebView2, no window is left, no window event fired, and run() ends with 1.
TEST(Win32Backend, WithoutTheRuntimeTheMainWindowFailsAndSetupEndsTheRun) {
  auto app = make_win32_app();
  int events = 0;
  std::string error;
  AppHooks hooks;
  hooks.app_id = app_id("noruntime");
  hooks.on_window_event = [&](Window&, WindowEvent) { ++events; };
  hooks.setup = [&]() -> Result<> {
    WindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    auto made = app->create_window(options);
    if (made) return {};
    error = made.error();
    return std::unexpected(made.error());
  };
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  testing::internal::CaptureStderr();
  int status = app->run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(error.find("WebView2"), std::string::npos) << error;
  EXPECT_EQ(err, "Failed to setup app: " + error + "\n");
  EXPECT_EQ(events, 0);
  EXPECT_EQ(app->find_window("main"), nullptr);
}

TEST(Win32Backend, CallsAfterTheLoopGiveUpInsteadOfWaiting) {
  auto app = make_win32_app();
  AppHooks hooks;
  hooks.app_id = app_id("after");
  ASSERT_EQ(app->build(std::move(hooks)), LaunchRole::Primary);
  app->quit(0);
  EXPECT_EQ(app->run(), 0);
  Result<std::shared_ptr<Window>> made = std::unexpected(std::string());
  Worker worker([&](std::stop_token) {
    WindowOptions options;
    options.label = "late";
    made = app->create_window(options);
  });
  worker.stop_and_join();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kAppEnded);
  EXPECT_TRUE(app->monitors().empty());
}

TEST(Win32Backend, AnIdentifierThatIsNoFolderNameIsRefused) {
  auto app = make_win32_app();
  AppHooks hooks;
  hooks.app_id = "..\\evil";
  auto role = app->build(std::move(hooks));
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), kInvalidAppId);
}

}  // namespace
}  // namespace lumora::platform::win32
