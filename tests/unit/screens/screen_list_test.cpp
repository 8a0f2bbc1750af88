/*
 * Checks how reported monitors become screen entries, and how an entry is then found by id, by
 * name or by a point. The tests feed literal monitor lists to entries_from_monitors, so no real
 * display is needed. An id joins name, corner and size, so a screen that moves gets a new id and
 * find_screen has to fall back on the name. Both lookups return pointers into the caller's list,
 * which must stay alive and unchanged while they are compared.
 */
#include <gtest/gtest.h>

#include <limits>

#include "screens/screen_list.hpp"

namespace lumora::screens {
namespace {

using platform::Monitor;

TEST(ScreenList, EntriesAndIdentifiers) {
  // JSON has no NaN, so this scale has to come out as null rather than break the text.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Monitor> monitors = {
      {"DP-1", 0, 0, 2560, 1440, 1.5, true},         // the primary, scaled
      {"HDMI-2", -1920, 0, 1920, 1080, 1.0, false},  // left of it
      {"DP-2", 0, 0, 1280, 720, 2.0, false},         // mirrors the primary's corner
      {"   ", 2560, -200, 1024, 768, nan, false},    // no name, above the line
      {"", 3584, 0, 800, 600, 1.25, false},
      {" VGA ", 4384, 0, 800, 600, 1.0, false},  // kept as reported, spaces and all
  };
  // Keys are sorted and no spaces are added, so one string comparison covers every field. A blank
  // name becomes "Screen" plus the position counted from one over the whole list: the fourth
  // monitor is "Screen 4", though it is the first without a name.
  const char* expected =
      R"([{"height":1440,"id":"DP-1|0,0|2560x1440","name":"DP-1","primary":true,"scale":1.5,)"
      R"("width":2560,"x":0,"y":0},)"
      R"({"height":1080,"id":"HDMI-2|-1920,0|1920x1080","name":"HDMI-2","primary":false,)"
      R"("scale":1.0,"width":1920,"x":-1920,"y":0},)"
      R"({"height":720,"id":"DP-2|0,0|1280x720","name":"DP-2","primary":true,"scale":2.0,)"
      R"("width":1280,"x":0,"y":0},)"
      R"({"height":768,"id":"Screen 4|2560,-200|1024x768","name":"Screen 4","primary":false,)"
      R"("scale":null,"width":1024,"x":2560,"y":-200},)"
      R"({"height":600,"id":"Screen 5|3584,0|800x600","name":"Screen 5","primary":false,)"
      R"("scale":1.25,"width":800,"x":3584,"y":0},)"
      R"({"height":600,"id":" VGA |4384,0|800x600","name":" VGA ","primary":false,)"
      R"("scale":1.0,"width":800,"x":4384,"y":0}])";
  json::array out;
  for (const auto& e : entries_from_monitors(monitors)) out.push_back(to_json(e));
  EXPECT_EQ(to_canonical(out), expected);
}

TEST(ScreenList, NoPrimaryMeansNoneIsPrimary) {
  auto entries = entries_from_monitors({{"A", 0, 0, 10, 10, 1.0, false}});
  // Stops the test here on a wrong size, because the next line reads element 0.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].primary);
  EXPECT_TRUE(entries_from_monitors({}).empty());
}

TEST(ScreenList, FindScreenTriesTheIdThenTheName) {
  const auto screens = entries_from_monitors({{"DP-1", 0, 0, 1920, 1080, 1.0, true},
                                              {"HDMI-1", 1920, 0, 1920, 1080, 1.0, false},
                                              {"HDMI-1", 3840, 0, 1280, 720, 1.0, false}});
  struct Case {
    std::string id, name;
    const ScreenEntry* expected;
  };
  const std::vector<Case> cases = {
      {"HDMI-1|3840,0|1280x720", "HDMI-1", &screens[2]},  // the id wins over the name
      {"HDMI-1|0,0|1920x1080", "HDMI-1", &screens[1]},    // moved: the first of that name
      {"HDMI-1|0,0|1920x1080", "", nullptr},              // no name to fall back on
      {"hdmi-1|1920,0|1920x1080", "hdmi-1", nullptr},     // byte for byte
      {"DP-1", "DP-1", &screens[0]},                      // a bare name
      {"", "", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(find_screen(screens, c.id, c.name), c.expected) << c.id;
}

TEST(ScreenList, ScreenAtUsesHalfOpenRectangles) {
  const auto screens =
      entries_from_monitors({{"L", -100, 0, 100, 50, 1.0, false}, {"R", 0, 0, 100, 50, 1.0, true}});
  // L covers x from -100 to -1 and R from 0 to 99, so the shared edge at 0 belongs to R alone.
  EXPECT_EQ(screen_at(screens, -1, 0), &screens[0]);
  EXPECT_EQ(screen_at(screens, 0, 0), &screens[1]);
  EXPECT_EQ(screen_at(screens, 99, 49), &screens[1]);
  EXPECT_EQ(screen_at(screens, 100, 0), nullptr);
  EXPECT_EQ(screen_at(screens, 0, 50), nullptr);
}

}  // namespace
}  // namespace lumora::screens
