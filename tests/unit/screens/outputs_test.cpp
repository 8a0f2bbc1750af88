#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backends/fake/fake_platform.hpp"
#include "screens/outputs.hpp"

namespace lumora::screens {
namespace {

using namespace std::chrono_literals;
using platform::Monitor;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;

constexpr Timing kQuick{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 20ms};
const Monitor kLeft{"DP-1", 0, 0, 1920, 1080, 1.0, true};
const Monitor kRight{"HDMI-1", 1920, 0, 1280, 720, 1.0, false};

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.monitors_list = {kLeft, kRight};
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(fake.create_window(main));
    outputs.set_page_setup([](platform::WindowOptions& o) { o.bootstrap_script = "/*boot*/"; },
                           "https://app.example.test");
  }
  void TearDown() override { outputs.shutdown(); }

  // Runs the UI thread's loop until `done` holds; false after 5 s.
  template <class Pred>
  bool pump(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      fake.drain();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::shared_ptr<FakeWindow> output(std::string_view kind) {
    return fake.window(output_label(kind));
  }
  // Shown, full screen and covering the monitor.
  bool placed_on(std::string_view kind, const Monitor& m) {
    auto w = output(kind);
    return w && w->visible && w->fullscreen && w->outer_pos == platform::PhysicalPoint{m.x, m.y} &&
           w->inner_sz == platform::PhysicalSize{m.width, m.height};
  }
  Json status(std::size_t index) {
    auto all = outputs.outputs(fake);
    EXPECT_TRUE(all);
    return all->as_array().at(index);
  }

  FakePlatform fake;
  Outputs outputs{kQuick};
};

TEST_F(OutputsTest, OpenPlacesTheWindowAndGivesTheFocusBack) {
  auto opened = outputs.open_output(fake, "audience", "HDMI-1");  // a name works too
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(to_canonical(*opened),
            R"({"kind":"audience","screen":{"height":720,"id":"HDMI-1|1920,0|1280x720",)"
            R"("name":"HDMI-1","primary":false,"scale":1.0,"width":1280,"x":1920,"y":0}})");
  auto w = output("audience");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.title, "Lumora Audience");
  EXPECT_EQ(o.url, "https://app.example.test/present/audience?output=desktop");
  EXPECT_EQ(o.inner_size, (platform::LogicalSize{1280, 720}));
  EXPECT_FALSE(o.resizable || o.decorations || o.visible || o.focus);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_EQ(o.bootstrap_script, "/*boot*/");
  EXPECT_EQ(outputs.chosen("audience"), (ChosenScreen{"HDMI-1|1920,0|1280x720", "HDMI-1"}));

  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight) && fake.window("main")->focused; }));
  // Placed before it is shown, then full screen on that very monitor.
  auto& r = w->requests;
  auto at = [&](std::string_view name) { return std::ranges::find(r, name) - r.begin(); };
  EXPECT_LT(at("set_outer_position"), at("show"));
  EXPECT_LT(at("set_inner_size"), at("show"));
  EXPECT_LT(at("show"), at("set_fullscreen_on"));

  EXPECT_EQ(to_canonical(status(0)),
            R"({"kind":"audience","open":true,"screen":"HDMI-1|1920,0|1280x720",)"
            R"("screenName":"HDMI-1","visible":true,"waiting":false})");
  EXPECT_EQ(to_canonical(status(1)),
            R"({"kind":"stage","open":false,"screen":null,"screenName":null,"visible":false,)"
            R"("waiting":false})");
}

TEST_F(OutputsTest, OpenAgainMovesTheSameWindow) {
  ASSERT_TRUE(outputs.open_output(fake, "stage", "HDMI-1|1920,0|1280x720"));
  ASSERT_TRUE(pump([&] { return placed_on("stage", kRight); }));
  auto first = output("stage");
  first->requests.clear();
  ASSERT_TRUE(outputs.open_output(fake, "stage", "DP-1"));
  ASSERT_TRUE(pump([&] { return placed_on("stage", kLeft); }));
  EXPECT_EQ(output("stage"), first);
  EXPECT_EQ(first->requests.front(), "set_fullscreen");  // left full screen first
  EXPECT_EQ(first->url, "https://app.example.test/present/stage?output=desktop");
  EXPECT_EQ(outputs.chosen("stage")->id, "DP-1|0,0|1920x1080");
}

// Each step of a placement is one trip from its worker to the UI thread: show (moved and sized
// first), then full screen; a window already full screen elsewhere takes one more to leave it.
// The focus given back to the main window is posted, not waited for.
TEST_F(OutputsTest, APlacementIsOneTripPerStep) {
  Outputs quiet{{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 1h}};
  struct Case {
    const char* screen;
    const Monitor& monitor;
    int trips;
  };
  for (const Case& c : {Case{"HDMI-1", kRight, 2}, Case{"DP-1", kLeft, 3}}) {
    fake.window("main")->focused = false;
    const int before = fake.trips();
    ASSERT_TRUE(quiet.open_output(fake, "audience", c.screen));
    ASSERT_TRUE(pump([&] {
      return placed_on("audience", c.monitor) && fake.window("main")->focused;
    })) << c.screen;
    EXPECT_EQ(fake.trips() - before, c.trips) << c.screen;
  }
  quiet.shutdown();
}

TEST_F(OutputsTest, RefusalsChangeNothing) {
  ASSERT_TRUE(outputs.open_output(fake, "audience", "DP-1"));
  for (std::string kind : {"Audience", " audience", "", "audience ", "projector"}) {
    EXPECT_EQ(outputs.open_output(fake, kind, "DP-1").error(), kUnknownOutput) << kind;
    EXPECT_EQ(outputs.close_output(fake, kind).error(), kUnknownOutput) << kind;
  }
  for (std::string screen : {"HDMI-9", "DP-1|0,0|1x1 ", "dp-1", ""}) {
    EXPECT_EQ(outputs.open_output(fake, "stage", screen).error(), kScreenNotConnected) << screen;
    EXPECT_EQ(outputs.open_output(fake, "audience", screen).error(), kScreenNotConnected);
  }
  EXPECT_FALSE(output("stage"));
  EXPECT_EQ(outputs.chosen("audience")->id, "DP-1|0,0|1920x1080");

  fake.fail_create_window = true;
  EXPECT_EQ(outputs.open_output(fake, "stage", "DP-1").error(), FakePlatform::kFailedCreate);
  EXPECT_FALSE(outputs.chosen("stage"));
}

TEST_F(OutputsTest, CloseForgetsAndClosesTheWindow) {
  EXPECT_EQ(outputs.close_output(fake, "stage"), Json(nullptr));  // nothing open: fine
  ASSERT_TRUE(outputs.open_output(fake, "stage", "HDMI-1"));
  auto w = output("stage");
  EXPECT_EQ(outputs.close_output(fake, "stage"), Json(nullptr));
  EXPECT_FALSE(w->alive());
  EXPECT_FALSE(outputs.chosen("stage"));
  ASSERT_TRUE(pump([&] { return !outputs.watcher_running(); }));
}

TEST_F(OutputsTest, UnpluggedOutputWaitsAndComesBackUnderANewId) {
  ASSERT_TRUE(outputs.open_output(fake, "audience", "HDMI-1"));
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));
  auto w = output("audience");

  fake.monitors_list = {kLeft};  // unplugged; the watcher's poll finds it
  ASSERT_TRUE(pump([&] { return !w->visible && !w->fullscreen; }));
  EXPECT_EQ(to_canonical(status(0)),
            R"({"kind":"audience","open":true,"screen":null,"screenName":"HDMI-1",)"
            R"("visible":false,"waiting":true})");
  EXPECT_EQ(outputs.chosen("audience")->id, "HDMI-1|1920,0|1280x720");  // kept

  const Monitor moved{"HDMI-1", -1280, 100, 1280, 720, 1.0, false};
  fake.monitors_list = {kLeft, moved};
  ASSERT_TRUE(pump([&] { return placed_on("audience", moved); }));
  ASSERT_TRUE(pump([&] { return outputs.chosen("audience")->id == "HDMI-1|-1280,100|1280x720"; }));
  EXPECT_EQ(status(0).as_object().at("screen"), Json("HDMI-1|-1280,100|1280x720"));
}

// XWayland names a monitor that comes back anew (XWAYLAND2 returns as XWAYLAND3), where it was:
// the output goes back onto it and keeps the new identifier. Not where the monitor at its place
// cannot be told (another size, two mirrored there), nor over the operator's main window or the
// other output: there it waits.
TEST_F(OutputsTest, AMonitorBackUnderANewNameAtItsPlaceTakesItsOutputBack) {
  const Monitor renamed{"XWAYLAND3", 1920, 0, 1280, 720, 1.0, false};
  struct Case {
    std::string name;
    std::vector<Monitor> back;
    platform::PhysicalPoint main_at{100, 100};
    bool stage_there = false;
    bool placed = false;
  };
  const std::vector<Case> cases = {
      {.name = "renamed, at its place", .back = {kLeft, renamed}, .placed = true},
      {.name = "renamed, another size",
       .back = {kLeft, {"XWAYLAND3", 1920, 0, 1920, 1080, 1.0, false}}},
      {.name = "two at its place", .back = {kLeft, renamed, {"XWAYLAND4", 1920, 0, 1280, 720}}},
      {.name = "the main window there", .back = {kLeft, renamed}, .main_at = {2000, 50}},
      {.name = "the stage there", .back = {kLeft, renamed}, .stage_there = true},
      // GDK under Wayland names monitors by model: its name alone, shared, tells nothing.
      {.name = "its name shared, elsewhere",
       .back = {kLeft,
                {"HDMI-1", 0, 720, 1280, 720, 1.0, false},
                {"HDMI-1", 1280, 720, 1280, 720, 1.0, false}}},
  };
  auto main = fake.window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.monitors_list = {kLeft, kRight};
    main->outer_pos = {100, 100};
    main->inner_sz = {800, 600};
    Outputs each{{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 1h}};
    ASSERT_TRUE(each.open_output(fake, "audience", "HDMI-1"));
    ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));
    auto w = output("audience");

    fake.monitors_list = {kLeft};
    each.monitors_changed(fake);
    ASSERT_FALSE(w->visible);
    fake.monitors_list = c.back;
    main->outer_pos = c.main_at;
    if (c.stage_there) {
      ASSERT_TRUE(each.open_output(fake, "stage", "XWAYLAND3"));
    }
    each.monitors_changed(fake);
    if (c.placed) {
      EXPECT_TRUE(pump([&] {
        return placed_on("audience", renamed) &&
               each.chosen("audience")->id == "XWAYLAND3|1920,0|1280x720";
      }));
    } else {
      const auto until = std::chrono::steady_clock::now() + 150ms;
      pump([&] { return std::chrono::steady_clock::now() > until; });
      EXPECT_FALSE(w->visible);
      EXPECT_EQ(each.chosen("audience")->id, "HDMI-1|1920,0|1280x720");
      EXPECT_TRUE(each.outputs(fake)->as_array().at(0).as_object().at("waiting").as_bool());
    }
    each.shutdown();
    for (auto kind : kOutputKinds) {
      if (auto o = output(kind)) {
        ASSERT_TRUE(o->close());
      }
    }
  }
}

TEST_F(OutputsTest, MonitorsChangedHidesAtOnceAndWakesTheWatcher) {
  Outputs slow{{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "stage", "HDMI-1"));
  ASSERT_TRUE(pump([&] { return placed_on("stage", kRight); }));
  auto w = output("stage");

  fake.monitors_list = {kLeft};
  slow.monitors_changed(fake);  // on the UI thread: no loop turn needed
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->fullscreen);

  fake.monitors_list = {kLeft, kRight};
  slow.monitors_changed(fake);  // the watcher places it now, not an hour from now
  EXPECT_TRUE(pump([&] { return placed_on("stage", kRight); }));
  slow.shutdown();
}

// A full-screen output keeps its old rectangle when its monitor changes resolution, or moves
// because a neighbour did, until it is placed again. Its centre may well still lie on its own
// monitor while the rest covers the next one: only the monitor's exact rectangle is in place.
// Each change is found both by the watcher's own round and, at once, from the change event.
TEST_F(OutputsTest, AnOutputFollowsItsMonitorsSizeAndPlace) {
  struct Case {
    std::string name, kind, screen;
    std::vector<Monitor> after;
    Monitor expected;
  };
  const Monitor left_small{"DP-1", 0, 0, 1280, 720, 1.0, true};
  const Monitor left_narrower{"DP-1", 0, 0, 1600, 900, 1.0, true};
  const Monitor right_shifted{"HDMI-1", 1600, 0, 1280, 720, 1.0, false};
  const Monitor right_bigger{"HDMI-1", 1920, 0, 1920, 1080, 1.0, false};
  const std::vector<Case> cases = {
      {"its monitor smaller",
       "audience",
       "DP-1",
       {left_small, {"HDMI-1", 1280, 0, 1280, 720}},
       left_small},
      {"its monitor larger", "stage", "HDMI-1", {kLeft, right_bigger}, right_bigger},
      {"a neighbour shifts it", "stage", "HDMI-1", {left_narrower, right_shifted}, right_shifted},
  };
  for (bool event : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (event ? ", change event" : ", watcher round"));
      fake.monitors_list = {kLeft, kRight};
      Outputs each{{.leave_fullscreen = 5ms,
                    .settle = 2ms,
                    .watch_period = event ? std::chrono::milliseconds(1h) : 20ms}};
      ASSERT_TRUE(each.open_output(fake, c.kind, c.screen));
      const Monitor& before = c.screen == "DP-1" ? kLeft : kRight;
      ASSERT_TRUE(pump([&] { return placed_on(c.kind, before); }));
      auto w = output(c.kind);

      fake.monitors_list = c.after;
      // Still full screen with its centre on its own monitor: left a moment to the window
      // manager, which fits it; this one does not, so it is placed.
      if (event) each.monitors_changed(fake);
      EXPECT_TRUE(pump([&] { return placed_on(c.kind, c.expected); }));
      each.shutdown();
      ASSERT_TRUE(w->close());
    }
  }
}

TEST_F(OutputsTest, AnOutputInPlaceIsLeftAloneWhenAnotherMonitorChanges) {
  Outputs slow{{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "audience", "DP-1"));
  ASSERT_TRUE(pump([&] { return placed_on("audience", kLeft); }));
  auto w = output("audience");
  w->requests.clear();
  fake.monitors_list = {kLeft, {"HDMI-1", 1920, 0, 1920, 1080, 1.0, false}};
  slow.monitors_changed(fake);
  const auto until = std::chrono::steady_clock::now() + 100ms;
  pump([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(placed_on("audience", kLeft));
  EXPECT_EQ(w->requests, std::vector<std::string>{});
  slow.shutdown();
}

TEST_F(OutputsTest, AScreenGoneDuringThePauseIsNotShownOn) {
  Outputs slow{{.leave_fullscreen = 100ms, .settle = 2ms, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "stage", "HDMI-1"));
  auto w = output("stage");
  w->fullscreen = true;  // left full screen first, then the 100 ms pause
  ASSERT_TRUE(pump([&] { return !w->fullscreen; }));
  fake.monitors_list = {kLeft};
  const auto until = std::chrono::steady_clock::now() + 400ms;  // well past the pause
  pump([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(std::ranges::count(w->requests, "show"), 0);
  slow.shutdown();
}

TEST_F(OutputsTest, DraggedOffOrHiddenIsPutBack) {
  ASSERT_TRUE(outputs.open_output(fake, "audience", "HDMI-1"));
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));
  auto w = output("audience");

  w->fullscreen = false;
  w->outer_pos = {100, 100};  // dragged onto the operator's screen
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));

  w->visible = false;
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));

  w->outer_pos = {5000, 5000};  // on no screen at all
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));
}

// Moved full screen off its own screen by the window manager (mutter rescues it onto the
// operator's monitor before the monitor list says its own has gone): hidden at once, then put
// back by the watcher. Moves that leave it on its own screen are left alone.
TEST_F(OutputsTest, AnOutputMovedOffItsScreenIsHiddenAtOnce) {
  Outputs slow{{.leave_fullscreen = 5ms, .settle = 2ms, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "audience", "HDMI-1"));
  auto w = output("audience");
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight) && fake.window("main")->focused; }));
  std::this_thread::sleep_for(20ms);  // the placement's thread ends

  w->outer_pos = {1920 + 10, 10};  // still on its own screen
  slow.window_moved(fake, *w);
  EXPECT_TRUE(w->visible);
  w->outer_pos = {0, 0};  // onto the operator's
  slow.window_moved(fake, *w);
  EXPECT_FALSE(w->visible);                                          // at once, no loop turn
  EXPECT_TRUE(pump([&] { return placed_on("audience", kRight); }));  // the watcher was woken
  slow.shutdown();
}

TEST_F(OutputsTest, ClosedByTheUserIsForgottenAndTheWatcherEnds) {
  ASSERT_TRUE(outputs.open_output(fake, "audience", "HDMI-1"));
  ASSERT_TRUE(pump([&] { return placed_on("audience", kRight); }));
  EXPECT_TRUE(outputs.watcher_running());
  auto w = output("audience");
  ASSERT_TRUE(w->close());
  outputs.window_destroyed(fake, "output-audience");
  EXPECT_FALSE(outputs.chosen("audience"));
  EXPECT_EQ(to_canonical(status(0)),
            R"({"kind":"audience","open":false,"screen":null,"screenName":null,)"
            R"("visible":false,"waiting":false})");
  ASSERT_TRUE(pump([&] { return !outputs.watcher_running(); }));
  EXPECT_FALSE(output("audience"));  // not brought back
}

TEST_F(OutputsTest, WatcherForgetsAnOutputWhoseWindowWentUnreported) {
  ASSERT_TRUE(outputs.open_output(fake, "stage", "HDMI-1"));
  ASSERT_TRUE(output("stage")->close());
  ASSERT_TRUE(pump([&] { return !outputs.chosen("stage") && !outputs.watcher_running(); }));
  // A later open starts a new watcher.
  ASSERT_TRUE(outputs.open_output(fake, "stage", "HDMI-1"));
  EXPECT_TRUE(outputs.watcher_running());
  EXPECT_EQ(outputs.watchers_started(), 2u);
}

TEST_F(OutputsTest, MainWindowGoneClosesBothOutputs) {
  ASSERT_TRUE(outputs.open_output(fake, "audience", "HDMI-1"));
  ASSERT_TRUE(outputs.open_output(fake, "stage", "DP-1"));
  auto a = output("audience"), s = output("stage");
  outputs.window_destroyed(fake, "popup-3");  // any other window: nothing
  EXPECT_TRUE(a->alive() && s->alive());
  ASSERT_TRUE(fake.window("main")->close());
  outputs.window_destroyed(fake, "main");
  EXPECT_FALSE(a->alive() || s->alive());
  EXPECT_FALSE(outputs.chosen("audience") || outputs.chosen("stage"));
}

TEST_F(OutputsTest, ConcurrentOpensStartOneWatcher) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (outputs.open_output(fake, i % 2 ? "audience" : "stage", i % 3 ? "DP-1" : "HDMI-1")) ++ok;
    });
  }
  ASSERT_TRUE(pump([&] { return ok.load() == 8; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(outputs.watchers_started(), 1u);
  EXPECT_TRUE(outputs.watcher_running());
}

TEST_F(OutputsTest, ShutdownDoesNotWaitForTheLoopOrThePauses) {
  Outputs slow{{.leave_fullscreen = 1h, .settle = 1h, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "audience", "HDMI-1"));
  output("audience")->fullscreen = true;
  ASSERT_TRUE(slow.open_output(fake, "audience", "DP-1"));  // this one pauses for an hour
  // The first placement is now waiting for the UI thread, which does not drain: shutdown on the
  // UI thread must still return, with every worker joined.
  slow.shutdown();
  EXPECT_FALSE(slow.watcher_running());
  EXPECT_FALSE(slow.chosen("audience"));
}

#ifdef __linux__
TEST_F(OutputsTest, OpensInALoopDoNotPileUpThreads) {
  auto threads = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(it), end(it));
  };
  Outputs slow{{.leave_fullscreen = 1h, .settle = 1h, .watch_period = 1h}};
  ASSERT_TRUE(slow.open_output(fake, "audience", "HDMI-1"));
  output("audience")->fullscreen = true;
  const auto before = threads();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(slow.open_output(fake, "audience", i % 2 ? "DP-1" : "HDMI-1"));
    fake.drain();
  }
  // Each open stops the one before it: one placement sleeps, the rest have ended.
  EXPECT_TRUE(pump([&] { return threads() <= before + 3; })) << threads() - before;
  slow.shutdown();
}
#endif

}  // namespace
}  // namespace lumora::screens
