/*
 * Checks that window position, size and flags are saved to a JSON file and given back to a window
 * of the same label in the next run. The first tests cover the plain parts: parsing, serialising
 * and the test for a point on a monitor. The others drive a WindowStateService by hand: a test
 * changes a FakeWindow, then passes the matching event to the service, and a new service on the
 * same directory plays the next run. Created triggers the restore and Destroyed must leave the
 * file up to date. The fake's `requests` list shows what the service asked of a window, which its
 * final state alone would not.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/build_settings.hpp"
#include "backends/fake/fake_platform.hpp"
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
  // Text that is no JSON object gives an empty map, while a bad entry is dropped alone and its
  // neighbours stay. An entry is bad when members are missing, when the width is negative, when a
  // flag is a number, or when a coordinate does not fit: 4294967296 is 2 to the power 32, which
  // would turn into 0 if cut to 32 bits.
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
  // Fixes the order of the positional initialisers used throughout these tests: x, y, width,
  // height, maximized, visible, decorations, fullscreen. Swapping two flags in the struct would
  // still compile, and would silently change what the other tests mean.
  EXPECT_EQ(parse_window_states(R"({"main":)" + good + "}").at("main"),
            (WindowState{-10, 40, 1280, 820, false, true, true, false}));
}

// A state file that one label's entry nests deeper than the JSON default: every other window
// still gets its state back (read to the depth of the other state files).
std::string states_with_nested_member(std::size_t depth) {
  // Left without its closing brace, so that main can be closed at once and output-stage can take
  // one more member first.
  const std::string good =
      R"({"decorations":true,"fullscreen":false,"height":820,"maximized":false,"visible":true,)"
      R"("width":1280,"x":-10,"y":40)";
  // The label's object is one level, the file's object another.
  std::string nested = std::string(depth - 2, '[') + std::string(depth - 2, ']');
  // The arrays sit inside two objects, hence depth - 2 brackets: depth 33 gives 31. A depth below
  // 2 would wrap the unsigned subtraction. The extra member is not one the state knows, and must
  // not cost output-stage its entry.
  return R"({"main":)" + good + R"(},"output-stage":)" + good + R"(,"extra":)" + nested + "}}";
}

TEST(WindowStateFile, NestingOfTheOtherStateFilesReads) {
  for (std::size_t depth : {33u, 100u, 1000u}) {
    auto states = parse_window_states(states_with_nested_member(depth));
    EXPECT_EQ(states.size(), 2u) << depth;
  }
  // 1000 levels are the most that is read. One more loses the whole file, main included, although
  // main itself is not nested deeply.
  EXPECT_TRUE(parse_window_states(states_with_nested_member(1001)).empty());
}

TEST(WindowStateFile, RoundTrip) {
  // The negative x matters: a monitor to the left of the origin has such coordinates, and they
  // must survive the file.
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
  // Left and top edges belong to a monitor, right and bottom edges do not. B covers x 1920 to 3199
  // and y -200 to 823, since -200 + 1024 = 824 is the first row below it. So 1920,823 is on B and
  // 1920,824 is on nothing, although A reaches down to 1079: A ends at x 1919.
  const std::vector<Case> cases = {{0, 0, true},       {1919, 1079, true}, {1920, 823, true},
                                   {1920, -200, true}, {3199, 823, true},  {3200, 0, false},
                                   {100, 1080, false}, {-1, 0, false},     {2000, 900, false},
                                   {1920, 824, false}};
  for (const auto& c : cases)
    EXPECT_EQ(on_some_monitor(monitors, c.x, c.y), c.on) << c.x << "," << c.y;
  // With no monitors there is no place to be on, so even the origin fails.
  EXPECT_FALSE(on_some_monitor({}, 0, 0));
}

class WindowStateRuns : public ::testing::Test {
 protected:
  // Puts the platform's directories under the temporary one, so that the service reads and writes
  // there and a test leaves the user's own state alone.
  WindowStateRuns() { p.root = tmp.path(); }
  std::filesystem::path file() const {
    return tmp.path() / "config" / build::kAppId / ".window-state.json";
  }
  // One run: a fresh service, as after a restart.
  std::shared_ptr<platform::fake::FakeWindow> open(WindowStateService& service,
                                                   const std::string& label) {
    // The test passes Created on by hand, after the window exists, because the restore works on a
    // live window. 800 by 600 is the size a window has when nothing was saved, and later tests
    // count on it.
    auto w = p.create_window({.label = label, .inner_size = platform::LogicalSize{800, 600}});
    EXPECT_TRUE(w);
    auto fw = p.window(label);
    service.on_window_event(p, *fw, WindowEvent::Created);
    return fw;
  }
  // Closes the window before reporting Destroyed. The broken-file test reads the file right after
  // this while its service still lives, so the save must be done by the time the event has been
  // handled, not at the service's destruction.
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
    // Writing the fake's fields plays a user's move or resize: it adds no request, and the service
    // learns of it from the event that follows.
    w->outer_pos = {100, 50};
    run.on_window_event(p, *w, WindowEvent::Moved);
    w->inner_sz = {1000, 700};
    run.on_window_event(p, *w, WindowEvent::Resized);
    close(run, *w);
  }
  ASSERT_TRUE(std::filesystem::exists(file()));
  // The save must leave no temporary neighbour behind.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  {
    // The window is created at 800 by 600 again, so 1000 by 700 below can come from nowhere but
    // the file.
    WindowStateService run;
    auto w = open(run, "main");
    EXPECT_EQ(w->outer_pos.x, 100);
    EXPECT_EQ(w->outer_pos.y, 50);
    EXPECT_EQ(w->inner_sz.width, 1000u);
    EXPECT_EQ(w->inner_sz.height, 700u);
    EXPECT_FALSE(w->maximized);
  }
}

TEST_F(WindowStateRuns, MaximisedWindowKeepsItsNormalGeometry) {
  {
    WindowStateService run;
    auto w = open(run, "main");
    w->outer_pos = {200, 100};
    run.on_window_event(p, *w, WindowEvent::Moved);
    // The flag is set before the events go out, so the service sees a maximised window when it is
    // told of 0,0 and 1920 by 1080. It must record the flag but keep 200,100 and 800 by 600;
    // otherwise leaving the maximised state in the next run would have no normal size to return
    // to.
    w->maximized = true;
    w->outer_pos = {0, 0};
    w->inner_sz = {1920, 1080};
    run.on_window_event(p, *w, WindowEvent::Resized);
    run.on_window_event(p, *w, WindowEvent::Moved);
    close(run, *w);
  }
  auto saved = parse_window_states(*sys::read_file(file())).at("main");
  EXPECT_EQ(saved, (WindowState{200, 100, 800, 600, true, true, true, false}));
  WindowStateService run;
  auto w = open(run, "main");
  EXPECT_TRUE(w->maximized);
  EXPECT_EQ(w->inner_sz.width, 800u);
}

TEST_F(WindowStateRuns, PositionOnNoMonitorIsCentredOnTheFirst) {
  // 5000,5000 lies on neither monitor, so the window is centred on A: (1920 - 1000) / 2 = 460 and
  // (1080 - 600) / 2 = 240, with its size kept. 2000,100 lies on B, which begins at x 1920, and is
  // restored as it is.
  WindowStates states = {{"main", {5000, 5000, 1000, 600, false, true, true, false}},
                         {"second", {2000, 100, 640, 480, false, true, true, false}}};
  std::filesystem::create_directories(file().parent_path());
  // The file is put in place before the service exists, so the service finds it whenever it
  // chooses to read.
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));
  p.monitors_list = {{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}};

  WindowStateService run;
  auto main = open(run, "main");
  EXPECT_EQ(main->outer_pos.x, (1920 - 1000) / 2);
  EXPECT_EQ(main->outer_pos.y, (1080 - 600) / 2);
  EXPECT_EQ(main->inner_sz.width, 1000u);
  auto second = open(run, "second");  // on monitor B: restored as saved
  EXPECT_EQ(second->outer_pos.x, 2000);
  EXPECT_EQ(second->outer_pos.y, 100);
}

TEST_F(WindowStateRuns, DecorationsAndFullscreenComeBackVisibilityStaysTheCreators) {
  struct Case {
    bool saved_visible, created_visible;
  };
  // In two of the four rows the saved and the created visibility disagree, and the created one
  // must win there.
  const std::vector<Case> cases = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    WindowStates states = {{"w", {10, 10, 640, 480, false, c.saved_visible, false, true}}};
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));
    WindowStateService run;
    ASSERT_TRUE(p.create_window({.label = "w", .visible = c.created_visible}));
    auto w = p.window("w");
    run.on_window_event(p, *w, WindowEvent::Created);
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->fullscreen);
    EXPECT_EQ(w->visible, c.created_visible) << c.saved_visible << c.created_visible;
    // Looks at the requests as well as the final state, since a show followed by a hide would end
    // up right and still flash on the screen.
    for (const auto& r : w->requests) EXPECT_NE(r, "show") << c.created_visible;
    for (const auto& r : w->requests) EXPECT_NE(r, "hide");
    // The next round creates a window with the same label, so this one has to go first.
    ASSERT_TRUE(w->close());
  }
}

// An output window is created hidden and placed by its own sequence after Created. The restore
// in between must neither show it at its old place nor undo the placement later.
TEST_F(WindowStateRuns, AHiddenOutputStaysHiddenThroughTheRestoreUntilPlaced) {
  p.monitors_list = {{"DP-1", 0, 0, 1920, 1080, 1.0, true}, {"DP-2", 1920, 0, 1920, 1080}};
  WindowStates states = {{"output-audience", {100, 100, 1280, 720, false, true, true, false}}};
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", serialize_window_states(states)));

  WindowStateService run;
  ASSERT_TRUE(p.create_window({.label = "output-audience",
                               .inner_size = platform::LogicalSize{1280, 720},
                               .decorations = false,
                               .visible = false,
                               .focus = false}));
  auto out = p.window("output-audience");
  run.on_window_event(p, *out, WindowEvent::Created);
  EXPECT_FALSE(out->visible);
  EXPECT_EQ(out->outer_pos, (platform::PhysicalPoint{100, 100}));  // old place, but unseen
  // A copy, because `requests` goes on growing; its length marks where the output's own sequence
  // begins.
  const std::vector<std::string> restored = out->requests;
  EXPECT_EQ(std::count(restored.begin(), restored.end(), "show"), 0);

  // The output's own sequence: onto the chosen screen, full screen, then shown.
  ASSERT_TRUE(out->set_outer_position({1920, 0}));
  ASSERT_TRUE(out->set_inner_size({1920, 1080}));
  ASSERT_TRUE(out->set_fullscreen(true));
  // Moved and Focused give the service its chances to act again after the placement. The old
  // 100,100 must not come back on either.
  run.on_window_event(p, *out, WindowEvent::Moved);
  ASSERT_TRUE(out->show());
  run.on_window_event(p, *out, WindowEvent::Focused);
  EXPECT_TRUE(out->visible);
  EXPECT_EQ(out->outer_pos, (platform::PhysicalPoint{1920, 0}));
  EXPECT_EQ(out->inner_sz, (platform::PhysicalSize{1920, 1080}));
  // Nothing of the restore was replayed after the placement.
  EXPECT_EQ(std::vector<std::string>(out->requests.begin() + restored.size(), out->requests.end()),
            (std::vector<std::string>{"set_outer_position", "set_inner_size", "set_fullscreen",
                                      "show"}));
}

TEST_F(WindowStateRuns, BrokenFileMeansNoStateAndIsReplacedOnSave) {
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", "{not json"));
  WindowStateService run;
  auto w = open(run, "main");
  EXPECT_TRUE(w->requests.empty());
  close(run, *w);
  // The window's own state is the one entry, so the unreadable text has been replaced by a valid
  // file.
  EXPECT_EQ(parse_window_states(*sys::read_file(file())).size(), 1u);
}

// Unlike the broken file above, this one is valid JSON that holds states, merely nested past the
// limit. Saving over it would lose them, so the file must stay the same to the byte, even though
// the state of main is then not saved.
TEST_F(WindowStateRuns, AFileTooDeepToReadIsNotWrittenOver) {
  const std::string deep = states_with_nested_member(1001);
  std::filesystem::create_directories(file().parent_path());
  ASSERT_TRUE(sys::replace_file(file(), file().string() + ".t", deep));
  WindowStateService run;
  auto w = open(run, "main");
  EXPECT_TRUE(w->requests.empty());
  close(run, *w);
  EXPECT_EQ(*sys::read_file(file()), deep);
}

// Saving merges: the service adds main to what it read and writes both. Writing just the windows
// of this run would forget the place of an output that was not opened this time.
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
