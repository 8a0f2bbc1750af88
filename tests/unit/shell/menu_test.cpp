// The four menu ids by what they do to the main window; the history scripts run in a real engine.
#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "backends/fake/fake_platform.hpp"
#include "shell/policy.hpp"
#include "support/local_origin.hpp"
#ifdef LUMORA_NODE
#include "support/page_script.hpp"
#endif

namespace lumora::shell {
namespace {

using lumora::test::local_url;

// A main window on the offline page (any page will do) beside a pop-up and an output window.
struct Windows {
  platform::fake::FakePlatform p;
  std::string start = local_url("/offline.html");
  explicit Windows(bool with_main = true) {
    if (with_main) {
      EXPECT_TRUE(p.create_window({.label = "main", .url = start}));
    }
    EXPECT_TRUE(p.create_window({.label = "popup-0", .url = start}));
    EXPECT_TRUE(p.create_window({.label = "output-primary", .url = start}));
  }
  bool others_untouched() {
    return p.window("popup-0")->requests.empty() && p.window("output-primary")->requests.empty();
  }
};

TEST(Menu, HomeLoadsTheAdminPageOfTheHostedAppInTheMainWindow) {
  Windows w;
  handle_menu(w.p, "home");
  auto main = w.p.window("main");
  EXPECT_EQ(main->requests, std::vector<std::string>{"navigate"});
  const std::string& url = main->url;
  // The base address's own origin (no doubled or missing slash), the admin page, nothing more.
  const std::string origin(build::kBaseUrl);
  ASSERT_TRUE(url.starts_with(origin)) << url;
  EXPECT_EQ(url.substr(origin.size()), "/admin") << url;
  EXPECT_TRUE(url.starts_with("https://")) << url;
  // And the navigation policy lets the main window go there in place.
  EXPECT_TRUE(allows_in_place(url)) << url;
  EXPECT_TRUE(w.others_untouched());
}

TEST(Menu, ReloadAsksTheViewSoADeadPageComesBackToo) {
  Windows w;
  handle_menu(w.p, "reload");
  auto main = w.p.window("main");
  EXPECT_EQ(main->requests, std::vector<std::string>{"reload"});
  EXPECT_TRUE(main->scripts.empty()) << "a script cannot run in a page whose process has gone";
  EXPECT_EQ(main->url, w.start);
  EXPECT_TRUE(w.others_untouched());
}

#ifdef LUMORA_NODE
TEST(Menu, BackAndForwardMoveTheMainWindowsHistoryOnce) {
  for (const auto& [id, call] : std::vector<std::pair<std::string, std::string>>{
           {"back", "back"}, {"forward", "forward"}}) {
    Windows w;
    handle_menu(w.p, id);
    auto main = w.p.window("main");
    ASSERT_EQ(main->scripts.size(), 1u) << id;
    EXPECT_EQ(main->url, w.start) << id;
    EXPECT_TRUE(w.others_untouched()) << id;
    // What the script does in the page, whatever its text.
    Json r = lumora::testing::run_page_script(
        "", json::object{{"page", w.start},
                         {"steps", json::array{{{"do", "run"}, {"script", main->scripts[0]}}}}});
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_FALSE(r.at("steps").as_array()[0].as_object().contains("error")) << r;
    EXPECT_EQ(r.at("history"), (json::array{call.c_str()})) << id;
  }
}
#endif

TEST(Menu, OnlyTheFourIdsAsWrittenDoAnything) {
  for (const char* id : {"", "Home", "BACK", " reload", "home ", "quit", "about", "back()",
                         "history.back()", "home\n"}) {
    Windows w;
    handle_menu(w.p, id);
    EXPECT_TRUE(w.p.window("main")->requests.empty()) << id;
    EXPECT_TRUE(w.others_untouched()) << id;
  }
}

TEST(Menu, WithoutAMainWindowNoOtherWindowIsDriven) {
  for (const char* id : {"back", "forward", "reload", "home"}) {
    Windows w(/*with_main=*/false);
    handle_menu(w.p, id);
    EXPECT_TRUE(w.others_untouched()) << id;
  }
}

TEST(Menu, AFailingRequestIsIgnored) {
  for (const char* id : {"back", "forward", "reload", "home"}) {
    Windows w;
    w.p.window("main")->fail_requests = true;
    handle_menu(w.p, id);  // returns, throws nothing
    EXPECT_EQ(w.p.window("main")->url, w.start) << id;
    EXPECT_TRUE(w.others_untouched()) << id;
  }
}

}  // namespace
}  // namespace lumora::shell
