// Shutdown of the real GTK application: quit with windows open, a failed setup, quit before the
// loop, and a worker joined from the main window's Destroyed handler. Under ASan these also show
// that no hook runs after run() has returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/gtk/gtk_app.hpp"
#include "platform/worker.hpp"
#include "screens/outputs.hpp"

namespace lumora::platform {
namespace {

WindowOptions options(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = "about:blank";
  o.inner_size = LogicalSize{320, 240};
  return o;
}

// What the hooks saw; freed right after run() so a later hook call is a use after free.
struct Seen {
  std::vector<std::string> events;  // "<label> destroyed"
};

struct Fixture {
  std::unique_ptr<App> app = make_gtk_app();
  std::unique_ptr<Seen> seen = std::make_unique<Seen>();

  AppHooks hooks(const std::string& name) {
    AppHooks h;
    h.app_id = "test.lumora.unit-" + name + "-" + std::to_string(getpid());
    h.on_window_event = [seen = seen.get()](Window& w, WindowEvent e) {
      if (e == WindowEvent::Destroyed) seen->events.push_back(w.label() + " destroyed");
    };
    return h;
  }
  // After run(): the hooks' state goes first, then the application.
  std::vector<std::string> finish() {
    auto events = seen->events;
    seen.reset();
    app.reset();
    return events;
  }
};

void expect_primary(const Result<LaunchRole>& role) {
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, LaunchRole::Primary);
}

TEST(GtkApp, QuitWithWindowsOpenClosesThemWhileTheHooksLive) {
  Fixture f;
  std::shared_ptr<Window> main, popup;
  auto hooks = f.hooks("quit");
  hooks.setup = [&]() -> Result<> {
    main = f.app->create_window(options("main")).value_or(nullptr);
    popup = f.app->create_window(options("popup-1")).value_or(nullptr);
    // From another thread, as a restart after an update would.
    std::thread([app = f.app.get()] { app->quit(3); }).detach();
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  EXPECT_EQ(f.app->run(), 3);
  ASSERT_TRUE(main && popup);
  EXPECT_FALSE(main->alive());
  EXPECT_FALSE(popup->alive());
  EXPECT_EQ(main->show().error(), kWindowGone);
  EXPECT_EQ(f.app->create_window(options("late")).error(), kAppEnded);
  auto events = f.finish();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"main destroyed", "popup-1 destroyed"}));
}

TEST(GtkApp, AFailedSetupEndsRunWithStatusOneAndClosesItsWindow) {
  Fixture f;
  std::shared_ptr<Window> main;
  auto hooks = f.hooks("setup");
  hooks.setup = [&]() -> Result<> {
    main = f.app->create_window(options("main")).value_or(nullptr);
    return std::unexpected("the main window is broken");
  };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  EXPECT_EQ(f.app->run(), 1);
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->alive());
  EXPECT_EQ(f.finish(), std::vector<std::string>{"main destroyed"});
}

TEST(GtkApp, ASetupThatOpensNoWindowEndsRunAsAFailedSetup) {
  Fixture f;
  auto hooks = f.hooks("no-window");
  hooks.setup = []() -> Result<> { return {}; };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  // A loop that never ends is ended from here, with a status of its own.
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) f.app->quit(99);
  });
  testing::internal::CaptureStderr();
  int status = f.app->run();
  std::string err = testing::internal::GetCapturedStderr();
  done = true;
  watchdog.join();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Failed to setup app: the setup step opened no window.\n"), std::string::npos)
      << err;
  f.finish();
}

TEST(GtkApp, QuitBeforeRunReturnsAtOnce) {
  Fixture f;
  bool setup_ran = false;
  auto hooks = f.hooks("early");
  hooks.setup = [&]() -> Result<> {
    setup_ran = true;
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  f.app->quit(5);
  f.app->quit(6);  // the first one wins
  EXPECT_EQ(f.app->run(), 5);
  EXPECT_FALSE(setup_ran);
  f.finish();
}

// The output watcher's shape: a worker keeps asking for the main window and the monitors; when
// the main window goes, its Destroyed handler (on the UI thread) stops and joins the worker and
// asks for a window, which shutdown refuses.
TEST(GtkApp, AWorkerJoinedFromTheDestroyedHandlerDoesNotDeadlock) {
  Fixture f;
  Worker watcher;
  std::atomic<int> rounds{0};
  std::atomic<int> odd_errors{0};
  Result<std::shared_ptr<Window>> during_shutdown;
  auto hooks = f.hooks("worker");
  hooks.on_window_event = [&, seen = f.seen.get()](Window& w, WindowEvent e) {
    if (e != WindowEvent::Destroyed || w.label() != kMainWindowLabel) return;
    seen->events.push_back("main destroyed");
    watcher.stop_and_join();
    during_shutdown = f.app->create_window(options("again"));
  };
  hooks.setup = [&]() -> Result<> {
    auto main = f.app->create_window(options(std::string(kMainWindowLabel)));
    if (!main) return std::unexpected(main.error());
    watcher = Worker([&, app = f.app.get()](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto w = app->find_window(kMainWindowLabel)) {
          auto r = w->set_outer_position({rounds % 50, 10});
          if (!r && r.error() != kWindowGone) ++odd_errors;
          (void)w->inner_size();
        }
        (void)app->monitors();
        if (++rounds == 30) app->quit(0);
      }
    });
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  EXPECT_EQ(f.app->run(), 0);
  EXPECT_FALSE(watcher.joinable());
  EXPECT_GE(rounds, 30);
  EXPECT_EQ(odd_errors, 0);
  ASSERT_FALSE(during_shutdown);
  EXPECT_EQ(during_shutdown.error(), kAppEnded);
  EXPECT_EQ(f.finish(), std::vector<std::string>{"main destroyed"});
}

// An output placed on the only monitor (no window manager: it covers the monitor by hand), then
// moved again as the loop ends: the placement threads and the watcher stop without deadlock and
// before the application goes.
TEST(GtkApp, OutputsArePlacedAndStopWhenTheLoopEnds) {
  using namespace std::chrono_literals;
  Fixture f;
  screens::Outputs outputs{{.leave_fullscreen = 20ms, .settle = 20ms, .watch_period = 50ms}};
  struct Placed {
    bool visible = false, fullscreen = false;
    std::optional<PhysicalPoint> position;
    std::optional<PhysicalSize> size;
  } placed;
  auto hooks = f.hooks("outputs");
  hooks.on_window_event = [&, seen = f.seen.get()](Window& w, WindowEvent e) {
    if (e != WindowEvent::Destroyed) return;
    seen->events.push_back(w.label() + " destroyed");
    outputs.window_destroyed(*f.app, w.label());
  };
  // After a second: note where the output is, open it again (it leaves full screen first) and
  // end the loop while that placement runs.
  Worker timer;
  hooks.setup = [&]() -> Result<> {
    auto main = f.app->create_window(options(std::string(kMainWindowLabel)));
    if (!main) return std::unexpected(main.error());
    // Xvfb names its one output "screen".
    if (auto opened = outputs.open_output(*f.app, "audience", "screen"); !opened)
      return std::unexpected(opened.error());
    timer = Worker([&, app = f.app.get()](std::stop_token stop) {
      std::this_thread::sleep_for(1s);
      if (stop.stop_requested()) return;
      app->post_to_ui([&, app] {
        if (auto w = app->find_window("output-audience"))
          placed = {w->is_visible(), w->is_fullscreen(), w->outer_position(), w->inner_size()};
        (void)outputs.open_output(*app, "audience", "screen");
        app->quit(0);
      });
    });
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(expect_primary(f.app->build(std::move(hooks))));
  EXPECT_EQ(f.app->run(), 0);
  timer.stop_and_join();
  outputs.shutdown();
  EXPECT_FALSE(outputs.watcher_running());
  EXPECT_TRUE(placed.visible);
  EXPECT_TRUE(placed.fullscreen);
  EXPECT_EQ(placed.position, (PhysicalPoint{0, 0}));
  EXPECT_EQ(placed.size, (PhysicalSize{1280, 1024}));
  auto events = f.finish();
  std::ranges::sort(events);
  EXPECT_EQ(events, (std::vector<std::string>{"main destroyed", "output-audience destroyed"}));
}

// A private X server for this process, unless one is given.
struct Display {
  pid_t pid = -1;
  bool start() {
    if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number, then a newline; it dies if the pipe closes in between.
    std::string display = ":";
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    close(fds[0]);
    if (c != '\n' || display.size() < 2) return false;
    setenv("DISPLAY", display.c_str(), 1);
    return true;
  }
  ~Display() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace
}  // namespace lumora::platform

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Per-user folders of this run only (the single-instance socket, WebKit's data). Always in the
  // system's temporary folder: a socket's path must fit in 108 bytes, and a build tree may be deep.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-gtk-app-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp = pattern;
  std::filesystem::create_directories(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  lumora::platform::Display display;
  if (!display.start()) {
    std::fputs("cannot start Xvfb\n", stderr);
    return 1;
  }
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return status;
}
