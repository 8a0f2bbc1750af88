// Who is calling, for both engines' inputs: WebKitGTK's web process claims an address and says
// whether it is the top frame (the UI process knows only the committed top document); WebView2
// reports the message's Source, and for a frame the address its own navigation last committed.
#include "platform/page_host/caller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "access/check.hpp"
#include "config/build_settings.hpp"
#include "support/local_origin.hpp"

namespace lumora::platform::page_host {
namespace {

using test::kLocal;
using test::kService;

const std::string kForeign = "https://www.example.org/attack";
const std::string kProvider = "https://pay.stripe.com/frame";
const std::string kLookAlike =
    std::string(build::kLocalScheme) + "://u@" + std::string(build::kLocalHost) + "/";

TEST(SenderAddress, DocumentsWithoutTheirOwnOriginHoldNoAddress) {
  for (std::string_view source :
       {"", "about:blank", "about:srcdoc", "ABOUT:blank", "data:text/html,<p>x",
        "blob:https://app.example/1234", "javascript:alert(1)", "null", "not a url"}) {
    EXPECT_EQ(sender_address(source), "") << source;
  }
  EXPECT_EQ(sender_address(kService + "/admin?x=1#y"), kService + "/admin?x=1#y");
  EXPECT_EQ(sender_address(kLocal + "/index.html"), kLocal + "/index.html");
}

enum Outcome {
  Granted,     // taken, and the access check then grants the command
  NoGrant,     // taken as the address says, and the access check then refuses it
  NotShown,    // refused: not the document shown (WebView2 drops it unanswered)
  NotAllowed,  // refused with the access check's sentence
};

TEST(CallerFor, OneRuleForBothEngines) {
  struct Case {
    const char* what;
    std::string command, address;
    bool top;
    std::string committed_top, committed_frame;
    Outcome outcome;
  };
  const Case cases[] = {
      // Top documents: the address must have the committed top document's origin.
      {"service page", "offline_status", kService + "/admin", true, kService + "/people#p2", "",
       Granted},
      {"local page", "offline_snapshot", kLocal + "/index.html", true, kLocal + "/offline.html",
       "", Granted},
      {"foreign page, its own address", "offline_status", kForeign, true, kForeign, "", NoGrant},
      {"plain http page", "offline_status", "http://example.com/", true, "http://example.com/",
       "", NoGrant},
      {"gtk: a local claim on a service page", "offline_snapshot", kLocal + "/index.html", true,
       kService + "/test", "", NotShown},
      {"gtk: a service claim on a foreign page", "offline_clear_pass", kService + "/admin", true,
       kForeign, "", NotShown},
      {"gtk: a local claim on a foreign page", "offline_add", kLocal + "/index.html", true,
       kForeign, "", NotShown},
      {"gtk: a claim before the first commit", "offline_status", kService + "/admin", true, "", "",
       NotShown},
      {"webview2: overtaken by a navigation", "offline_status", kService + "/admin", true,
       "https://pay.stripe.com/x", "", NotShown},
      {"webview2: a foreign frame's message on the view", "offline_status", kProvider, true,
       kService + "/admin", "", NotShown},
      {"another port", "offline_status", kService + ":8443/admin", true, kService + "/admin", "",
       NotShown},
      {"no origin", "offline_status", "about:blank", true, "about:blank", "", NotShown},
      {"no address", "offline_status", "", true, kService, "", NotShown},
      {"nothing at all", "offline_status", "", true, "", "", NotShown},

      // Frames: no more than the page around them would be granted.
      {"service frame in a service page", "offline_remove", kService + "/embed", false,
       kService + "/admin", "", Granted},
      {"service frame in the local page", "offline_status", kService + "/embed", false,
       kLocal + "/index.html", "", Granted},
      {"service frame in the local page, a local pages' command", "desktop_install_info",
       kService + "/embed", false, kLocal + "/index.html", "", NoGrant},
      {"gtk: a service claim from a frame of a foreign page", "offline_queue",
       kService + "/admin", false, kForeign, "", NotAllowed},
      {"gtk: the same, a command that writes", "offline_clear_pass", kService + "/admin", false,
       kForeign, "", NotAllowed},
      {"gtk: a service claim from a frame before the first commit", "offline_queue",
       kService + "/admin", false, "", "", NotAllowed},
      {"foreign frame in a foreign page", "offline_status", kForeign, false, kForeign, "",
       NotAllowed},
      {"provider frame in a service page", "offline_status", kProvider, false,
       kService + "/admin", "", NoGrant},
      {"opaque frame in the local page", "offline_status", "about:blank", false,
       kLocal + "/index.html", "", NoGrant},
      {"local frame in the local page", "offline_snapshot", kLocal + "/offline.html", false,
       kLocal + "/index.html", "", Granted},
      // A local page holds its grant only under a local page, whatever that page may call.
      {"local frame in a service page", "offline_status", kLocal + "/offline.html", false,
       kService + "/admin", "", NotAllowed},
      {"local frame under a look-alike", "offline_status", kLocal + "/offline.html", false,
       kLookAlike, "", NotAllowed},
      {"local frame in a blank page", "offline_status", kLocal + "/offline.html", false,
       "about:blank", "", NotAllowed},
      {"gtk: a local claim from a frame of a service page", "offline_status",
       kLocal + "/index.html", false, kService + "/test", "", NotAllowed},
      // WebView2's frames: the message must come from the document the frame now shows.
      {"webview2: frame never seen navigating", "offline_remove", kService + "/embed", false,
       kService + "/admin", "", Granted},
      {"webview2: frame on another page of its origin", "offline_remove", kService + "/embed",
       false, kService + "/admin", kService + "/other", Granted},
      {"webview2: frame gone to a provider", "offline_status", kService + "/embed", false,
       kService + "/admin", "https://pay.stripe.com/x", NotShown},
      {"webview2: frame gone blank", "offline_status", kService + "/embed", false,
       kService + "/admin", "about:blank", NotShown},
      {"webview2: local frame gone to the service", "offline_status", kLocal + "/offline.html",
       false, kLocal + "/index.html", kService + "/embed", NotShown},
      {"webview2: blank frame still blank", "offline_status", "about:blank", false,
       kLocal + "/index.html", "about:blank", NoGrant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto caller = caller_for("main", {.command = c.command,
                                      .address = c.address,
                                      .top = c.top,
                                      .committed_top = c.committed_top,
                                      .committed_frame = c.committed_frame});
    if (c.outcome == NotShown || c.outcome == NotAllowed) {
      ASSERT_FALSE(caller) << caller->frame_url;
      EXPECT_EQ(caller.error().kind,
                c.outcome == NotShown ? Refusal::NotShown : Refusal::NotAllowed);
      // The access check's own sentence, as for a caller no grant names.
      EXPECT_EQ(caller.error().sentence,
                access::check_access(c.command, Caller{"main", "", c.top}).error());
      continue;
    }
    ASSERT_TRUE(caller) << caller.error().sentence;
    EXPECT_EQ(caller->window_label, "main");
    EXPECT_EQ(caller->frame_url, sender_address(c.address));
    EXPECT_EQ(caller->main_frame, c.top);
    EXPECT_EQ(access::check_access(c.command, *caller).has_value(), c.outcome == Granted);
  }
}

// The window counts too: a pop-up's local page holds no grant, its frames none either.
TEST(CallerFor, TheWindowLabelIsTheOneGiven) {
  auto popup = caller_for("popup-0", {.command = "offline_status",
                                      .address = kLocal + "/index.html",
                                      .committed_top = kLocal + "/"});
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->window_label, "popup-0");
  EXPECT_FALSE(access::check_access("offline_status", *popup));
  auto frame = caller_for("popup-0", {.command = "offline_status",
                                      .address = kLocal + "/offline.html",
                                      .top = false,
                                      .committed_top = kLocal + "/"});
  EXPECT_FALSE(frame);
}

}  // namespace
}  // namespace lumora::platform::page_host
