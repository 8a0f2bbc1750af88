#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "sys/files.hpp"

namespace lumora::shell {
namespace {

using platform::WindowEvent;

TEST(WindowStateFile, ParsingIsForgiving) {
  const std::string good =
      R"({"decorations":true,"fullscreen":false,"height":820,"maximized":false,"visible":true,)"
      R"("width":1280,"x":-10,"y":40})";
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"garbage", {}},
      {"[]", {}},
      {"{}", {}},
      {R"({"main":)" + good + "}", {"main"}},
      {R"({"main":)" + good + R"(,"popup-0":{"x":1}})", {"main"}},
      {R"({"a":)" + good + R"(,"b":[],"c":)" + good + "}", {"a", "c"}},
      {R"({"main":{"decorations":true,"fullscreen":false,"height":820,"maximized":false,)"
       R"("visible":true,"width":-1,"x":0,"y":0}})",
       {}},
      {R"({"main":{"decorations":true,"fullscreen":false,"height":820,"maximized":false,)"
       R"("visible":true,"width":1,"x":4294967296,"y":0}})",
       {}},
      {R"({"main":{"decorations":1,"fullscreen":false,"height":820,"maximized":false,)"
       R"("visible":true,"width":1,"x":0,"y":0}})",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (const auto& [label, s] : parse_window_states(c.text)) labels.push_back(label);
    EXPECT_EQ(labels, c.labels) << c.text;
  }
  EXPECT_EQ(parse_window_states(R"({"main":)" + good + "}").at("main"),
            (WindowState{-10, 40, 1280, 820, false, true, true, false}));
}

TEST(WindowStateFile, RoundTrip) {
  WindowStates states = {{"main", {-1920, 0, 1280, 820, true, true, false, false}},
                         {"output-audience", {1920, 0, 1920, 1080, false, false, false, true}}};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

TEST(WindowStateFile, PointOnMonitors) {
  std::vector<platform::Monitor> monitors = {{"A", 0, 0, 1920, 1080},
                                             {"B", 1920, -200, 1280, 1024}};
  struct Case {
    int32_t x, y;
    bool on;
  };
  const std::vector<Case> cases = {{0, 0, true},       {1919, 1079, true}, {1920, 823, true},
                                   {1920, -200, true}, {3199, 823, true},  {3200, 0, false},
                                   {100, 1080, false}, {-1, 0, false},     {2000, 900, false},
                                   {1920, 824, false}};
  for (const auto& c : cases)
    EXPECT_EQ(on_some_monitor(monitors, c.x, c.y), c.on) << c.x << "," << c.y;
  EXPECT_FALSE(on_some_monitor({}, 0, 0));
}

class WindowStateRuns : public ::testing::Test {
 protected:
  WindowStateRuns() { p.root = tmp.path(); }
  std::filesystem::path file() const {
    return tmp.path() / "config" / build::kAppId / ".window-state.json";
  }
  // One run: a fresh service, as after a restart.
  std::shared_ptr<platform::fake::FakeWindow> open(WindowStateService& service,
                                                   const std::string& label) {
    auto w = p.create_window({.label = label, .inner_size = platform::Size{800, 600}});
    EXPECT_TRUE(w);
    auto fw = p.window(label);
    service.on_window_event(p, *fw, WindowEvent::Created);
    return fw;
  }
  void close(WindowStateService& service, platform::fake::FakeWindow& w) {
    ASSERT_TRUE(w.close());
    service.on_window_event(p, w, WindowEvent::Destroyed);
  }
  testing::TempDir tmp;
  platform::fake::FakePlatform p;
};

TEST_F(WindowStateRuns, GeometryAndStateComeBackNextRun) {
  {
    WindowStateService run;
    auto w = open(run, "main");
    EXPECT_TRUE(w->requests.empty());  // nothing saved yet: left as created
    w->pos = {100, 50};
    run.on_window_event(p, *w, WindowEvent::Moved);
    w->sz = {1000, 700};
    run.on_window_event(p, *w, WindowEvent::Resized);
    close(run, *w);
  }
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  {
    WindowStateService run;
    auto w = open(run, "main");
    EXPECT_EQ(w->pos.x, 100);
    EXPECT_EQ(w->pos.y, 50);
    EXPECT_EQ(w->sz.width, 1000u);
    EXPECT_EQ(w->sz.height, 700u);
    EXPECT_FALSE(w->maximized);
  }
}

TEST_F(WindowStateRuns, MaximisedWindowKeepsItsNormalGeometry) {
  {
    WindowStateService run;
    auto w = open(run, "main");
    w->pos = {200, 100};
    run.on_window_event(p, *w, WindowEvent::Moved);
    w->maximized = true;
    w->pos = {0, 0};
    w->sz = {1920, 1080};
    run.on_window_event(p, *w, WindowEvent::Resized);
    run.on_window_event(p, *w, WindowEvent::Moved);
    close(run, *w);
  }
  auto saved = parse_window_states(*sys::read_file(file())).at("main");
  EXPECT_EQ(saved, (WindowState{200, 100, 800, 600, true, true, true, false}));
  WindowStateService run;
  auto w = open(run, "main");
  EXPECT_TRUE(w->maximized);
  EXPECT_EQ(w->sz.width, 800u);
}

TEST_F(WindowStateRuns, PositionOnNoMonitorIsCentredOnTheFirst) {
  WindowStates states = {{"main", {5000, 5000, 1000, 600, false, true, true, false}},
                         {"second", {2000, 100, 640, 480, false, true, true, false}}};
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));
  p.monitors_list = {{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}};

  WindowStateService run;
  auto main = open(run, "main");
  EXPECT_EQ(main->pos.x, (1920 - 1000) / 2);
  EXPECT_EQ(main->pos.y, (1080 - 600) / 2);
  EXPECT_EQ(main->sz.width, 1000u);
  auto second = open(run, "second");  // on monitor B: restored as saved
  EXPECT_EQ(second->pos.x, 2000);
  EXPECT_EQ(second->pos.y, 100);
}

TEST_F(WindowStateRuns, DecorationsFullscreenAndVisibility) {
  WindowStates states = {{"output-audience", {10, 10, 1920, 1080, false, false, false, true}},
                         {"popup-0", {10, 10, 300, 200, false, true, true, false}}};
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));
  WindowStateService run;
  auto out = open(run, "output-audience");
  EXPECT_FALSE(out->decorations);
  EXPECT_TRUE(out->fullscreen);
  EXPECT_TRUE(out->visible);  // never hidden on restore

  p.window("output-audience")->visible = false;
  auto hidden = p.create_window({.label = "popup-0", .visible = false});
  ASSERT_TRUE(hidden);
  run.on_window_event(p, *p.window("popup-0"), WindowEvent::Created);
  EXPECT_TRUE(p.window("popup-0")->visible);  // was visible when saved
}

TEST_F(WindowStateRuns, BrokenFileMeansNoStateAndIsReplacedOnSave) {
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", "{not json"));
  WindowStateService run;
  auto w = open(run, "main");
  EXPECT_TRUE(w->requests.empty());
  close(run, *w);
  EXPECT_EQ(parse_window_states(*sys::read_file(file())).size(), 1u);
}

TEST_F(WindowStateRuns, StatesOfWindowsNotOpenedThisRunAreKept) {
  WindowStates states = {{"output-stage", {1, 2, 3, 4, false, true, true, false}}};
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));
  WindowStateService run;
  auto w = open(run, "main");
  close(run, *w);
  auto saved = parse_window_states(*sys::read_file(file()));
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.at("output-stage"), states.at("output-stage"));
}

}  // namespace
}  // namespace lumora::shell
