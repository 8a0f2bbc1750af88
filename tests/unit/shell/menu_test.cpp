#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/local_origin.hpp"

namespace lumora::shell {
namespace {

using lumora::test::local_url;

TEST(Menu, IdsDriveTheMainWindowOnly) {
  struct Case {
    std::string id;
    std::vector<std::string> requests;
    std::vector<std::string> scripts;
    std::string url;  // the main window's address afterwards
  };
  const std::string start = local_url("/offline.html");
  const std::vector<Case> cases = {
      {"back", {"run_script"}, {"history.back()"}, start},
      {"forward", {"run_script"}, {"history.forward()"}, start},
      // Asked of the view, not of its page, which may have gone with its web process.
      {"reload", {"reload"}, {}, start},
      {"home", {"navigate"}, {}, std::string(build::kBaseUrl) + "/admin"},
      {"Home", {}, {}, start},
      {"quit", {}, {}, start},
      {"", {}, {}, start},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    ASSERT_TRUE(p.create_window({.label = "main", .url = start}));
    ASSERT_TRUE(p.create_window({.label = "popup-0", .url = start}));
    handle_menu(p, c.id);
    auto main = p.window("main");
    EXPECT_EQ(main->requests, c.requests) << c.id;
    EXPECT_EQ(main->scripts, c.scripts) << c.id;
    EXPECT_EQ(main->url, c.url) << c.id;
    EXPECT_TRUE(p.window("popup-0")->requests.empty()) << c.id;
  }
}

TEST(Menu, MissingMainWindowOrFailingRequestIsIgnored) {
  platform::fake::FakePlatform p;
  handle_menu(p, "back");
  ASSERT_TRUE(p.create_window({.label = "main"}));
  p.window("main")->fail_requests = true;
  for (const char* id : {"back", "reload", "home"}) handle_menu(p, id);
  EXPECT_TRUE(p.window("main")->requests.empty());
}

}  // namespace
}  // namespace lumora::shell
