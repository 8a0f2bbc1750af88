// The bootstrap script run in a real JavaScript engine, against a page with just enough of a
// document: what a page sees after it ran, and what a click on a link does.
#include "shell/bootstrap_script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "support/local_origin.hpp"
#include "support/page_script.hpp"

namespace lumora::shell {
namespace {

using lumora::testing::run_page_script;

constexpr const char* kCookie = "lm_desktop=1; path=/; max-age=31536000; secure; samesite=lax";

const std::string& script_for_tests() {
  static const std::string s = bootstrap_script("https://app.lumora.test", "lumora.test", "linux");
  return s;
}

// Runs `script` on `page`; `extra` adds scenario fields ("root", "steps", ...).
Json run_on(const std::string& script, const std::string& page, json::object extra = {}) {
  extra["page"] = page;
  Json report = run_page_script(script, extra);
  EXPECT_TRUE(report.is_object()) << report;
  if (report.is_object()) {
    EXPECT_TRUE(report.at("error").is_null()) << report.at("error");
  }
  return report;
}

std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

const std::vector<std::string> kMarks = {"lm-desktop", "lm-linux"};

TEST(BootstrapScript, EveryPageGetsTheGlobalsAndMarksButOnlyTheServiceTheCookie) {
  struct Case {
    std::string page;
    bool cookie;
  };
  const std::vector<Case> cases = {
      {"https://app.lumora.test/admin", true},
      {"https://lumora.test/", true},
      {"https://a.b.lumora.test/x?y=1", true},
      {lumora::test::local_url("/index.html"), false},  // the start page
      {"https://evillumora.test/", false},              // not a subdomain
      {"https://lumoraxtest/", false},                  // the dot is a dot
      {"https://lumora.test.example.org/", false},      // anchored at the end
      {"https://www.example.org/lumora.test", false},
      {"about:blank", false},
  };
  for (const Case& c : cases) {
    Json r = run_on(script_for_tests(), c.page);
    ASSERT_TRUE(r.is_object()) << c.page;
    EXPECT_EQ(r.at("globals"), (json::object{{"url", "https://app.lumora.test"},
                                             {"desktop", true},
                                             {"platform", "linux"}}))
        << c.page;
    // Present as soon as the script has run, before any script or style of the page.
    EXPECT_EQ(strings(r.at("classes")), kMarks) << c.page;
    EXPECT_EQ(strings(r.at("cookies")),
              c.cookie ? std::vector<std::string>{kCookie} : std::vector<std::string>{})
        << c.page;
    EXPECT_TRUE(r.at("watching").as_array().empty()) << c.page << ": nothing left watching";
  }
}

TEST(BootstrapScript, ARootElementThatComesLaterIsMarkedWhenItArrives) {
  // As in the Windows web view: no root element when the script runs.
  Json r = run_on(script_for_tests(), "https://app.lumora.test/",
                  {{"root", false}, {"steps", json::array{{{"do", "appendRoot"}},
                                                          {{"do", "domContentLoaded"}}}}});
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r.at("classes").is_null());
  // The document's own children only: a whole-subtree watch would run on every change of the page.
  EXPECT_EQ(r.at("watching"), (json::array{json::object{{"childList", true}}}));
  const auto& steps = r.at("steps").as_array();
  EXPECT_EQ(strings(steps[0].at("classes")), kMarks);
  EXPECT_TRUE(steps[0].at("watching").as_array().empty()) << "the observer ends once it marked";
  EXPECT_EQ(strings(steps[1].at("classes")), kMarks) << "marked once, not twice";
  EXPECT_EQ(strings(r.at("cookies")), std::vector<std::string>{kCookie});
}

TEST(BootstrapScript, WithoutAnObserverTheRootIsMarkedAtDomContentLoaded) {
  Json r = run_on(script_for_tests(), "https://app.lumora.test/",
                  {{"root", false},
                   {"noMutationObserver", true},
                   {"steps", json::array{{{"do", "appendRoot"}}, {{"do", "domContentLoaded"}}}}});
  ASSERT_TRUE(r.is_object());
  const auto& steps = r.at("steps").as_array();
  EXPECT_TRUE(steps[0].at("classes").as_array().empty());
  EXPECT_EQ(strings(steps[1].at("classes")), kMarks);
  EXPECT_EQ(r.at("globals").at("desktop"), Json(true));
}

TEST(BootstrapScript, ACookieThatCannotBeSetSkipsOnlyThatStep) {
  Json r = run_on(script_for_tests(), "https://app.lumora.test/",
                  {{"cookieThrows", true},
                   {"steps", json::array{{{"do", "click"}, {"href", "https://www.example.org/"}}}}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(strings(r.at("classes")), kMarks);
  EXPECT_EQ(r.at("steps").as_array()[0].at("prevented"), Json(true)) << "links still routed";
}

TEST(BootstrapScript, LinksToForeignSitesOpenThroughTheNewWindowPolicy) {
  struct Case {
    std::string page;
    json::object click;
    std::string opens;  // the address handed to window.open; empty: the click is the page's
  };
  const std::string app = "https://app.lumora.test/admin/people";
  const std::vector<Case> cases = {
      {app, {{"href", "https://www.example.org/a?b=1#c"}}, "https://www.example.org/a?b=1#c"},
      {app, {{"href", "http://www.example.org"}}, "http://www.example.org/"},
      {app, {{"href", "//cdn.example.net/x"}}, "https://cdn.example.net/x"},  // resolved
      {app, {{"href", "https://www.example.org/"}, {"inner", true}}, "https://www.example.org/"},
      {app, {{"href", "https://www.example.org/"}, {"text", true}}, ""},  // no closest()
      {app, {{"href", "https://www.example.org/"}, {"pagePrevents", true}}, ""},
      {app, {{"href", "https://help.lumora.test/x"}}, ""},  // the service's own hosts
      {app, {{"href", "https://lumora.test/"}}, ""},
      {app, {{"href", "/admin/other"}}, ""},                // the same host
      {app, {{"href", "https://APP.lumora.test/"}}, ""},    // host names are lower-cased
      {app, {{"href", "https://evillumora.test/"}}, "https://evillumora.test/"},
      {app, {{"href", "https://lumora.test.example.org/"}}, "https://lumora.test.example.org/"},
      {app, {{"href", "mailto:office@example.org"}}, ""},
      {app, {{"href", "tel:+15550100"}}, ""},
      {app, {{"href", "javascript:void(0)"}}, ""},
      {app, {{"href", "http://[bad"}}, ""},  // does not parse
      {app, {{"href", nullptr}}, ""},        // <a> without href
      {"https://www.example.org/page", {{"href", "https://www.example.org/next"}}, ""},
      {"https://www.example.org/page", {{"href", "https://other.example.org/"}},
       "https://other.example.org/"},
      {lumora::test::local_url("/index.html"), {{"href", "https://www.example.org/"}},
       "https://www.example.org/"},
  };
  // One page load per page, its clicks in turn (an engine start per case would be slow).
  std::vector<std::string> pages;
  for (const Case& c : cases) {
    if (std::ranges::find(pages, c.page) == pages.end()) pages.push_back(c.page);
  }
  for (const std::string& page : pages) {
    std::vector<const Case*> on_page;
    json::array steps;
    for (const Case& c : cases) {
      if (c.page != page) continue;
      on_page.push_back(&c);
      json::object step = c.click;
      step["do"] = "click";
      steps.push_back(step);
    }
    Json r = run_on(script_for_tests(), page, {{"steps", steps}});
    ASSERT_TRUE(r.is_object());
    for (std::size_t i = 0; i < on_page.size(); ++i) {
      const Case& c = *on_page[i];
      const Json& out = r.at("steps").as_array()[i];
      const std::string what = c.page + " " + json::serialize(c.click);
      EXPECT_FALSE(out.as_object().contains("error")) << what << ": " << out;
      if (c.opens.empty()) {
        EXPECT_TRUE(out.at("opened").as_array().empty()) << what;
        if (!c.click.contains("pagePrevents")) {
          EXPECT_EQ(out.at("prevented"), Json(false)) << what;
        }
      } else {
        EXPECT_EQ(out.at("prevented"), Json(true)) << what;
        EXPECT_EQ(out.at("opened"), (json::array{json::array{c.opens, "_blank"}})) << what;
      }
    }
  }
}

TEST(BootstrapScript, TheServiceDomainIsMatchedLiterally) {
  // Every regular-expression character in the domain stands for itself.
  const std::string s = bootstrap_script("https://app.a-b.c+d", "a-b.c+d", "linux");
  for (const auto& [page, cookie] : std::vector<std::pair<std::string, bool>>{
           {"https://x.a-b.c+d/", true}, {"https://x.a-b.ccd/", false},
           {"https://x.a-bxc+d/", false}}) {
    Json r = run_on(s, page);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.at("cookies").as_array().size(), cookie ? 1u : 0u) << page;
  }
}

TEST(BootstrapScript, ValuesReachThePageExactlyAndCannotEndTheScriptElement) {
  const std::vector<std::string> values = {
      "https://app.lumora.test",
      R"(a"b\c'd)",
      "line\nbreak\r\ttab",
      std::string("nul") + '\0' + "\x01\x1f\x7f",
      "ls\u2028ps\u2029",
      "</script><!-- <script>",
      "caf\u00e9 \u20ac \U0001F600",
      "@BASE_URL@ @PLATFORM@ @SERVICE_PATTERN@",
  };
  for (const std::string& v : values) {
    const std::string s = bootstrap_script(v, "lumora.test", v);
    // Safe inside an HTML <script> element.
    EXPECT_EQ(s.find("</"), std::string::npos) << v;
    EXPECT_EQ(s.find("<!--"), std::string::npos) << v;
    EXPECT_EQ(s.find("\u2028"), std::string::npos) << v;
    Json r = run_on(s, "https://app.lumora.test/");
    ASSERT_TRUE(r.is_object()) << v;
    EXPECT_EQ(r.at("globals").at("url"), Json(v)) << v;
    EXPECT_EQ(r.at("globals").at("platform"), Json(v)) << v;
    // A class name cannot hold white space: then marking fails on its own, as a step may.
    const bool one_token = v.find_first_of(" \t\n\r\f") == std::string::npos;
    const std::vector<std::string> marks =
        one_token ? std::vector<std::string>{"lm-desktop", "lm-" + v} : std::vector<std::string>{};
    EXPECT_EQ(strings(r.at("classes")), marks) << v;
  }
}

TEST(BootstrapScript, TheBuildsOwnValuesMakeAWorkingScript) {
  const std::string s = bootstrap_script(build::kBaseUrl, build::kServiceDomain, build::kPlatformName);
  Json r = run_on(s, std::string(build::kBaseUrl) + "/admin");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("globals").at("url"), Json(std::string(build::kBaseUrl)));
  EXPECT_EQ(strings(r.at("cookies")), std::vector<std::string>{kCookie});
}

}  // namespace
}  // namespace lumora::shell
