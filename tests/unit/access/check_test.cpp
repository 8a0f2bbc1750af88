/*
 * Tests which shell commands a page may call, judged by its window and address, and the address
 * matching beneath that decision. The first test holds check_access against a second statement of
 * the rules, expected_allowed with kServiceAllowed, so a change to the permissions has to be made
 * here as well. The later tests take the command names, the frame's address, the two address
 * matchers and the capability manifest one at a time.
 */
#include "access/check.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "config/build_settings.hpp"
#include "support/local_origin.hpp"

namespace lumora::access {
namespace {

using lumora::test::local_url;

const std::string kDomain(build::kServiceDomain);

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Local and ServiceSub are the kinds that can be granted something. The rest are near misses: the
// domain without a subdomain, http in place of https, localhost over http, and an unrelated host.
enum class Page { Local, ServiceSub, BareService, HttpSub, LocalServer, OtherHost };

struct PageCase {
  Page page;
  std::string url;
};

const std::vector<PageCase>& pages() {
  static const std::vector<PageCase> list = {
      {Page::Local,
       std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost) + "/index.html"},
      {Page::ServiceSub, "https://app." + kDomain + "/admin?x=1#top"},
      {Page::BareService, "https://" + kDomain + "/admin"},
      {Page::HttpSub, "http://app." + kDomain + "/admin"},
      {Page::LocalServer, "http://localhost:8080/index.html"},
      {Page::OtherHost, "https://example.com/"},
  };
  return list;
}

// The matrix walks kShellCommands, not this set, so a misspelt name here shows up as an unexpected
// grant of the real command.
const std::set<std::string_view> kServiceAllowed = {
    "offline_clear_pass",  "offline_open",    "offline_queue",        "offline_remove",
    "offline_save_pass",   "offline_status",  "screens_close_output", "screens_list",
    "screens_open_output", "screens_outputs",
};

bool expected_allowed(std::string_view command, Page page, std::string_view window) {
  // The window comes first: even a local page gets nothing in a popup or an output window.
  if (window != "main") return false;
  if (page == Page::Local) return true;
  if (page == Page::ServiceSub) return kServiceAllowed.contains(command);
  return false;
}

TEST(AccessCheck, FullMatrixOfCommandsPagesAndWindows) {
  int cases = 0;
  for (auto command : kShellCommands) {
    for (const auto& page : pages()) {
      for (std::string window : {"main", "popup-0", "output-audience"}) {
        platform::Caller caller{window, page.url, true};
        auto r = check_access(command, caller);
        bool want = expected_allowed(command, page.page, window);
        EXPECT_EQ(r.has_value(), want) << command << " from " << page.url << " in " << window;
        if (!r) {
          EXPECT_EQ(r.error(), "Command " + std::string(command) + " not allowed by ACL");
        }
        ++cases;
      }
    }
  }
  // 234 checks. An empty command table would otherwise pass with nothing compared, and a command
  // added to it fails here until the 13 is raised.
  EXPECT_EQ(cases, 13 * 6 * 3);
}

TEST(AccessCheck, RefusesNamesOutsideTheTable) {
  // From this window and page expected_allowed grants every command, so a refusal below can only
  // come from the name.
  platform::Caller local{"main", local_url("/index.html"), true};
  for (std::string name : {"Offline_Status", "offline_status ", "plugin:dialog|message",
                           "plugin:opener|open_url", "plugin:updater|check", ""}) {
    auto r = check_access(name, local);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not allowed by ACL");
  }
}

TEST(AccessCheck, JudgesTheCallingFrameByItsOwnAddress) {
  // A foreign subframe inside a service page is reported with its own address.
  platform::Caller framed{"main", "https://evil.example/", false};
  EXPECT_FALSE(check_access("offline_status", framed));
  // Same window, same command and same last field as the caller above; only the address differs,
  // so it alone turns the answer.
  platform::Caller service_frame{"main", "https://app." + kDomain + "/embed", false};
  EXPECT_TRUE(check_access("offline_status", service_frame));
}

TEST(AccessCheck, LocalOriginNeedsTheExactOrigin) {
  struct Case {
    std::string url;
    bool local;
  };
  const std::vector<Case> cases = {
      {local_url("/index.html"), true},
      // The scheme's case is no part of it; the host is compared byte for byte.
      {upper(std::string(build::kLocalScheme)) + "://" + std::string(build::kLocalHost) +
           "/offline.html",
       true},
      {upper(local_url("/offline.html")), false},
      {std::string(build::kLocalScheme) + "://" + upper(std::string(build::kLocalHost)) +
           "/index.html",
       false},
      {local_url(), true},
      {local_url(":8080/index.html"), false},
      {local_url(".evil.example/index.html"), false},
      {std::string(build::kLocalScheme) + "://other/index.html", false},
      {std::string(build::kLocalScheme) + ":" + std::string(build::kLocalHost) + "/index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_page(c.url), c.local) << c.url;
}

TEST(AccessCheck, ServicePatternIsHttpsBelowTheDomain) {
  RemotePattern p{"https", kDomain};
  struct Case {
    std::string url;
    bool match;
  };
  const std::vector<Case> cases = {
      {"https://app." + kDomain + "/", true},
      {"https://a.b.c." + kDomain + "/x?y#z", true},
      {"HTTPS://APP." + upper(kDomain) + "/", true},
      {"https://app." + kDomain + ":443/", true},
      {"https://app." + kDomain + ":8443/", false},
      {"https://" + kDomain + "/", false},
      {"https://." + kDomain + "/", false},
      {"https://evil" + kDomain + "/", false},
      {"https://app." + kDomain + ".evil.example/", false},
      {"http://app." + kDomain + "/", false},
      {"wss://app." + kDomain + "/", false},
      {"https://evil.example/app." + kDomain, false},
      {"https://evil.example/?h=app." + kDomain, false},
      {"https://app." + kDomain + "@evil.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_remote(p, c.url), c.match) << c.url;
}

TEST(AccessManifest, GrantsNameOnlyDefinedPermissionsAndBothKindsExist) {
  const auto& m = capability_manifest();
  ASSERT_EQ(m.grants.size(), 2u);
  for (const auto& g : m.grants) {
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    for (const auto& id : g.permissions) {
      const Permission* p = m.find_permission(id);
      // ASSERT, not EXPECT: the next line dereferences the pointer, so a missing permission has to
      // end the test here.
      ASSERT_NE(p, nullptr) << id;
      EXPECT_TRUE(p->deny.empty()) << id;  // no grant denies anything
    }
  }
  for (auto c : kShellCommands) {
    ASSERT_NE(m.find_permission(permission_id("allow-", c)), nullptr) << c;
    ASSERT_NE(m.find_permission(permission_id("deny-", c)), nullptr) << c;
  }
  EXPECT_EQ(permission_id("allow-", "offline_save_pass"), "allow-offline-save-pass");
  // Ids are written with hyphens, but the deny list holds the command's own name with underscores.
  EXPECT_EQ(m.find_permission("deny-desktop-install-info")->deny,
            std::vector<std::string>{"desktop_install_info"});
}

// Works on a copy, so the manifest the other tests read stays unchanged. The local page keeps its
// allow for offline_status, yet the added deny refuses it; offline_queue still passes, which shows
// that a deny takes away its own command and not the whole grant.
TEST(AccessManifest, ADenyPermissionWinsOverAnAllow) {
  Manifest m = capability_manifest();
  m.grants[0].permissions.push_back("deny-offline-status");
  platform::Caller local{"main", local_url("/index.html"), true};
  EXPECT_FALSE(check_access(m, "offline_status", local));
  EXPECT_TRUE(check_access(m, "offline_queue", local));
}

}  // namespace
}  // namespace lumora::access
