// The threads contract of platform.hpp, on the fake, which keeps it the way the backends do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backends/fake/fake_platform.hpp"
#include "platform/worker.hpp"

namespace lumora::platform {
namespace {

using namespace std::chrono_literals;
using fake::FakePlatform;

WindowOptions options(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = "about:blank";
  return o;
}

// Drains the fake's loop until `done`, as the UI thread's loop would run.
template <class Pred>
void pump(FakePlatform& p, Pred done) {
  while (!done()) {
    p.drain();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Threads, RequestsFromAWorkerRunOnTheUiThread) {
  FakePlatform p;
  auto main = p.create_window(options("main"));
  ASSERT_TRUE(main);
  std::atomic<bool> done{false};
  bool worker_on_ui = true;
  Result<std::shared_ptr<Window>> popup = std::unexpected("not run");
  std::vector<Monitor> monitors;
  Result<> moved;
  std::thread worker([&] {
    worker_on_ui = p.on_ui_thread();
    popup = p.create_window(options("popup-1"));
    moved = p.find_window("main")->set_outer_position({10, 20});
    monitors = p.monitors();
    done = true;
  });
  pump(p, [&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(p.on_ui_thread());
  EXPECT_FALSE(worker_on_ui);
  ASSERT_TRUE(popup);
  EXPECT_EQ((*popup)->label(), "popup-1");
  EXPECT_TRUE(moved);
  EXPECT_EQ(p.window("main")->outer_pos.x, 10);
  EXPECT_EQ(monitors.size(), 1u);
}

// The main window's Destroyed handler joins a watcher that is waiting for the UI thread.
TEST(Threads, StoppingAWorkerFromTheUiThreadReleasesItsWaitingCall) {
  FakePlatform p;
  auto main = *p.create_window(options("main"));
  std::atomic<int> answered{0};
  std::atomic<int> unexpected_errors{0};
  Worker watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto w = p.find_window("main")) {
        auto r = w->set_inner_size({800, 600});
        if (!r && r.error() != kWindowGone) ++unexpected_errors;
      }
      (void)p.monitors();
      ++answered;
    }
  });
  pump(p, [&] { return answered.load() > 20; });
  // No draining from here on: the watcher is (or soon will be) waiting for this thread.
  ASSERT_TRUE(main->close());
  std::this_thread::sleep_for(20ms);
  watcher.stop_and_join();
  EXPECT_FALSE(watcher.joinable());
  EXPECT_EQ(unexpected_errors, 0);
  p.drain();  // what the watcher gave up on never runs against its gone locals
}

TEST(Threads, TheEndOfTheLoopReleasesWaitingWorkers) {
  FakePlatform p;
  auto main = *p.create_window(options("main"));
  Result<std::shared_ptr<Window>> created;
  Result<> shown;
  std::thread worker([&] {
    created = p.create_window(options("popup-1"));
    shown = main->show();
  });
  std::this_thread::sleep_for(30ms);
  p.end_loop();
  worker.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kAppEnded);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kWindowGone);
}

// A call given up before the UI thread started on it never runs, so it may use the caller's
// stack; one already running is waited for.
TEST(Threads, GivenUpWorkNeverRuns) {
  std::mutex m;
  std::vector<std::function<void()>> posted;
  auto post = [&](std::function<void()> work) {
    std::lock_guard lock(m);
    posted.push_back(std::move(work));
  };
  auto posted_count = [&] {
    std::lock_guard lock(m);
    return posted.size();
  };
  std::atomic<bool> ran{false};
  std::atomic<int> result{0};
  Worker worker([&](std::stop_token) {
    int local = 7;
    std::function<int()> fn = [&] {
      ran = true;
      return local;
    };
    result = wait_for_ui<int>(post, fn, -1);
  });
  while (posted_count() == 0) std::this_thread::sleep_for(1ms);
  worker.stop_and_join();
  EXPECT_EQ(result, -1);
  std::lock_guard lock(m);
  for (auto& w : posted) w();
  EXPECT_FALSE(ran);
}

TEST(Threads, FakeFailuresUseTheBackendsSentences) {
  FakePlatform p;
  auto main = *p.create_window(options("main"));
  auto twice = p.create_window(options("main"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), window_exists_text("main"));
  ASSERT_TRUE(main->close());
  auto after = main->focus();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kWindowGone);
  for (std::string_view id : {"", ".", "..", "../x", "a/b", ".hidden", "a b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(valid_app_id(id));
    auto dir = p.data_dir(id);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), kInvalidAppId);
  }
  EXPECT_TRUE(valid_app_id("test.lumora.desktop"));
  EXPECT_FALSE(valid_app_id(std::string(101, 'a')));
}

}  // namespace
}  // namespace lumora::platform
