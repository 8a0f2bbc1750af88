#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "platform/fake/fake_platform.hpp"

namespace lumora::shell {
namespace {

TEST(Menu, IdsRunTheirScriptInTheMainWindow) {
  struct Case {
    std::string id;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"back", {"history.back()"}},
      {"forward", {"history.forward()"}},
      {"reload", {"location.reload()"}},
      {"home", {"location.href = \"" + std::string(build::kBaseUrl) + "/admin\""}},
      {"Home", {}},
      {"quit", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    platform::fake::FakePlatform p;
    ASSERT_TRUE(p.create_window({.label = "main"}));
    ASSERT_TRUE(p.create_window({.label = "popup-0"}));
    handle_menu(p, c.id);
    EXPECT_EQ(p.window("main")->scripts, c.scripts) << c.id;
    EXPECT_TRUE(p.window("popup-0")->scripts.empty());
  }
}

TEST(Menu, HomeAddressIsAnEscapedLiteral) {
  EXPECT_EQ(menu_script("home"),
            "location.href = " + quote_json(std::string(build::kBaseUrl) + "/admin"));
}

TEST(Menu, MissingMainWindowOrFailingScriptIsIgnored) {
  platform::fake::FakePlatform p;
  handle_menu(p, "back");
  ASSERT_TRUE(p.create_window({.label = "main"}));
  p.window("main")->fail_requests = true;
  handle_menu(p, "reload");
  EXPECT_TRUE(p.window("main")->scripts.empty());
}

}  // namespace
}  // namespace lumora::shell
