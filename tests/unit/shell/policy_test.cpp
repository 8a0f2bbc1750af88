/*
 * Checks which addresses the app's web views may load themselves, which go to the system, and
 * which may open a pop-up. The first tests feed tables of schemes, hosts and addresses to the
 * plain decision functions; later ones call the hooks from make_page_hooks, which join those
 * decisions to a platform. A FakePlatform takes the real one's place: it lists the addresses
 * handed to the system in `opened` and supplies the `clock` the crash hooks go by. Crash recovery
 * is tested as a sequence in time, because its answer depends on the earlier ends.
 */
#include "shell/policy.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "backends/fake/fake_platform.hpp"

namespace lumora::shell {
namespace {

const std::string kDomain(build::kServiceDomain);
// Built from the build's own scheme and host, so the rows using it hold whether the local origin
// is a custom scheme or http.
const std::string kLocal =
    std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost) + "/index.html";

// The two predicates are independent, so a row states both answers: http is in place and external,
// about is in place alone, mailto is external alone, and javascript is neither.
TEST(Policy, Schemes) {
  struct Case {
    std::string scheme;
    bool in_place, external;
  };
  // The mixed-case rows need a comparison that ignores case, and httpx needs one of the whole
  // scheme, since a prefix test would accept it as http.
  const std::vector<Case> cases = {
      {"http", true, true},
      {"https", true, true},
      {"HTTPS", true, true},
      {"about", true, false},
      {"data", true, false},
      {"blob", true, false},
      // A custom local scheme is never handed to the system; on Windows the local origin is http.
      {std::string(build::kLocalScheme), true, build::kLocalScheme == "http"},
      {"mailto", false, true},
      {"tel", false, true},
      {"sms", false, true},
      {"WhatsApp", false, true},
      {"javascript", false, false},
      {"file", false, false},
      {"ftp", false, false},
      {"httpx", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_in_place_scheme(c.scheme), c.in_place) << c.scheme;
    EXPECT_EQ(is_external_scheme(c.scheme), c.external) << c.scheme;
  }
}

TEST(Policy, PopupHosts) {
  struct Case {
    std::string host;
    bool allowed;
  };
  // A host matches a listed domain when it equals it or ends in a dot plus it, ignoring case.
  // checkout.stripe.com passes; evilstripe.com ends in the same letters but has no dot before
  // them; stripe.com.evil.example has the name at the wrong end. .stripe.com has the dot but
  // nothing in front of it, and is refused too.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {std::string(build::kLocalHost), true},
      {"app." + kDomain, true},
      {kDomain, true},
      {"deep.er.sub." + kDomain, true},
      {"stripe.com", true},
      {"checkout.stripe.com", true},
      {"CHECKOUT.Stripe.COM", true},
      {"a.b.c.paypalobjects.com", true},
      {"accounts.google.com", true},
      {"google.com", false},  // only the accounts host is listed
      {"evilstripe.com", false},
      {"stripe.com.evil.example", false},
      {".stripe.com", false},
      {"stripe.co", false},
      {"example.com", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_popup_host(c.host), c.allowed) << c.host;
}

// Walks the build's own list, so a newly added domain is covered without touching this test. The
// last check glues an x to the entry with no dot, which must make it a different domain.
TEST(Policy, EveryAllowListEntryAndItsSubdomainsAreAllowed) {
  for (auto entry : build::kAllowedDomains) {
    EXPECT_TRUE(is_allowed_popup_host(entry)) << entry;
    EXPECT_TRUE(is_allowed_popup_host("x.y." + std::string(entry))) << entry;
    EXPECT_FALSE(is_allowed_popup_host("x" + std::string(entry))) << entry;
  }
}

// handle_navigation returns true when the view is to load the address itself and false when the
// load is cancelled. `opened` tells the two kinds of false apart: mailto is cancelled and handed
// on, javascript is cancelled and dropped.
TEST(Policy, NavigationLoadsWebAddressesInPlaceAndHandsOthersOn) {
  struct Case {
    std::string url;
    bool in_place;
    bool opened;
  };
  // MAILTO must match in spite of its case, yet is handed on exactly as written. The last row has
  // no scheme at all and is neither loaded nor opened.
  const std::vector<Case> cases = {
      {"https://example.com/anything", true, false},
      {"http://example.com/", true, false},
      {"data:text/html,<p>hello world</p>", true, false},
      {"blob:https://app." + kDomain + "/6b1f", true, false},
      {"about:blank", true, false},
      {kLocal, true, false},
      {"mailto:office@example.org", false, true},
      {"MAILTO:office@example.org", false, true},
      {"tel:+233200000000", false, true},
      {"sms:+233200000000", false, true},
      {"whatsapp://send?text=hi", false, true},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    // New for each row, so `opened` holds what this address alone caused.
    platform::fake::FakePlatform p;
    EXPECT_EQ(handle_navigation(p, c.url), c.in_place) << c.url;
    EXPECT_EQ(p.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.url;
  }
}

TEST(Policy, NewWindowDecisions) {
  using enum NewWindowDecision;
  struct Case {
    std::string url;
    NewWindowDecision decision;
  };
  const std::vector<Case> cases = {
      {"https://checkout.stripe.com/c/pay", Create},
      {"https://app." + kDomain + "/admin", Create},
      {"https://APP." + kDomain + "/admin", Create},
      {std::string(build::kBaseUrl) + "/x", Create},
      {"http://localhost:5173/", Create},
      {"http://localhost/", Create},
      {kLocal, Create},
      {"about:blank", Create},
      {"", Create},  // window.open() with no address: about:blank
      {"data:text/html,hi", Refuse},
      {"blob:https://app." + kDomain + "/6b1f", Refuse},
      {"https://example.com/", OpenExternallyAndRefuse},
      {"https://evilstripe.com/", OpenExternallyAndRefuse},
      {"http://127.0.0.1:8080/", OpenExternallyAndRefuse},
      {"https://stripe.com.evil.example/", OpenExternallyAndRefuse},
      {"mailto:a@example.org", OpenExternallyAndRefuse},
      {"ftp://example.com/file", OpenExternallyAndRefuse},
      {"https:///nohost", OpenExternallyAndRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_new_window(c.url), c.decision) << c.url;
}

// Where the local origin is http on a reserved host, http itself must not open every address.
TEST(Policy, AnHttpLocalOriginIsJudgedByItsHost) {
  using D = NewWindowDecision;
  const std::string local_host(build::kLocalHost);
  // The second argument names the local scheme, so both kinds of local origin can be tested
  // whatever the build uses. With http as the local scheme, this address has the right scheme but
  // not the local host, and must not be taken for the app's own page.
  EXPECT_EQ(decide_new_window("http://evil.example/", "http"), D::OpenExternallyAndRefuse);
  EXPECT_EQ(decide_new_window("https://evil.example/", "http"), D::OpenExternallyAndRefuse);
  EXPECT_EQ(decide_new_window("http://" + local_host + "/index.html", "http"), D::Create);
  EXPECT_EQ(decide_new_window("lumora://localhost/index.html", "lumora"), D::Create);
}

// open_externally filters by scheme itself, so a caller may pass it an address without checking
// first. The two that pass keep their order and full text, query and fragment included; the other
// four leave no trace.
TEST(Policy, OpenExternallyOnlyForExternalSchemes) {
  platform::fake::FakePlatform p;
  for (std::string url : {"https://example.com/a?b#c", "mailto:x@example.org", "file:///x",
                          "javascript:void(0)", "about:blank", "lumora://localhost/"})
    open_externally(p, url);
  EXPECT_EQ(p.opened,
            (std::vector<std::string>{"https://example.com/a?b#c", "mailto:x@example.org"}));
}

class PageHooksTest : public ::testing::Test {
 protected:
  // Must stay declared before `hooks`: members are initialised in this order, and make_page_hooks
  // is given p.
  platform::fake::FakePlatform p;
  platform::PageHooks hooks = make_page_hooks(p, "/*boot*/");
};

TEST_F(PageHooksTest, AllowedRequestsBecomePopupsWithConsecutiveLabels) {
  auto first = hooks.new_window({"https://checkout.stripe.com/pay"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->label.starts_with("popup-"));
  // The pop-up's settings start it blank, not at the address that was asked for.
  EXPECT_EQ(first->url, "about:blank");
  EXPECT_EQ(first->title, "Lumora");
  EXPECT_TRUE(first->title_follows_page);
  EXPECT_EQ(first->bootstrap_script, "/*boot*/");
  ASSERT_TRUE(first->hooks.navigate && first->hooks.new_window && first->hooks.download &&
              first->hooks.web_process_ended);

  // The pop-up's own hooks share the one counter.
  auto second = first->hooks.new_window({"about:blank"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bootstrap_script, "/*boot*/");
  // Skips the six characters of "popup-", so popup-12 gives 12. Numbers are compared with each
  // other and not with fixed values, so it does not matter where counting begins.
  auto number = [](const std::string& label) { return std::stoull(label.substr(6)); };
  EXPECT_EQ(number(second->label), number(first->label) + 1);
  // A refused or external request takes no number.
  EXPECT_FALSE(hooks.new_window({"data:text/html,x"}));
  EXPECT_FALSE(hooks.new_window({"https://example.com/"}));
  auto third = hooks.new_window({kLocal});
  ASSERT_TRUE(third);
  EXPECT_EQ(number(third->label), number(second->label) + 1);
  // example.com was refused as a window but handed to the system; the data address was refused and
  // nothing more.
  EXPECT_TRUE(p.opened.size() == 1 && p.opened[0] == "https://example.com/");
}

TEST_F(PageHooksTest, NavigationHookCancelsAndHandsOnMail) {
  EXPECT_TRUE(hooks.navigate("https://example.com/"));
  EXPECT_FALSE(hooks.navigate("mailto:a@example.org"));
  EXPECT_EQ(p.opened, std::vector<std::string>{"mailto:a@example.org"});
}

// One view's web process ending, step by step: (seconds since start, its address, what happens).
TEST(CrashRecovery, ReloadsOnceThenExplainsAndNeverLoops) {
  const std::string page = "https://app." + kDomain + "/admin/people";
  const std::string crashed = crash_page_url();
  struct Step {
    int at;
    std::string url;
    bool reload;
    std::string load;
  };
  // The rows share one history, so their order matters and a changed time can alter later answers.
  // At 39 the last reload was 9 seconds ago, so the crash page is loaded; at 190 the gap to 200 is
  // minus 10, which is also under ten. The crash page gets neither a reload nor a load, or its own
  // crash could start a loop.
  const std::vector<Step> steps = {
      {0, page, true, ""},            // first end: the same page again
      {3, page, false, crashed},      // again soon: the explanation instead
      {4, crashed, false, ""},        // the explanation's own process ends: stay blank
      {5, crashed + "#x", false, ""}, // (its address with a fragment too)
      {30, page, true, ""},           // long after: one more reload
      {39, page, false, crashed},     // under ten seconds since the last
      {100, "", false, crashed},      // nothing to reload
      {200, page, true, ""},
      {190, page, false, crashed},    // a clock set back counts as soon
  };
  CrashHistory history;
  for (const auto& s : steps) {
    // The time is passed in, so nothing has to wait; `history` is the state carried from one step
    // to the next.
    auto after = after_web_process_ended(
        history, s.url, std::chrono::system_clock::time_point{std::chrono::seconds(s.at)});
    EXPECT_EQ(after.reload, s.reload) << s.at;
    EXPECT_EQ(after.load, s.load) << s.at;
  }
}

TEST_F(PageHooksTest, EachWindowKeepsItsOwnCrashHistory) {
  const std::string page = "https://app." + kDomain + "/admin";
  auto popup = hooks.new_window({"about:blank"});
  ASSERT_TRUE(popup);
  // Both windows end at second 1000. With one shared history the pop-up's end would come 0 seconds
  // after the main window's and give the crash page.
  p.clock = std::chrono::system_clock::time_point{std::chrono::seconds(1000)};
  EXPECT_TRUE(hooks.web_process_ended(page).reload);
  EXPECT_TRUE(popup->hooks.web_process_ended(page).reload);  // its first, not the main one's
  // Second 1009 is 9 seconds after the main window's reload, so it is too soon for another.
  p.clock += std::chrono::seconds(9);
  EXPECT_EQ(hooks.web_process_ended(page).load, crash_page_url());
  // Second 1020 is 20 seconds after the pop-up's own reload, so it gets a new one.
  p.clock += std::chrono::seconds(11);
  EXPECT_TRUE(popup->hooks.web_process_ended(page).reload);
}

}  // namespace
}  // namespace lumora::shell
