/*
 * Checks the webview backend's decisions that need no browser or window, by passing plain values
 * to its functions and comparing what they return. The tests follow a page's message from its
 * envelope to the reply, then requests for local pages, then new windows, downloads and screen
 * geometry. Local page tests pass a serve callback to answer_resource_request: either the real
 * config::serve_local_page or a small lambda that isolates one rule.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/page_url.hpp"
#include "config/build_settings.hpp"
#include "config/local_pages.hpp"
#include "core/json.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "support/local_origin.hpp"

namespace lumora::platform::webview {
namespace {

using test::kLocal;
using test::kService;

// --- the envelope -----------------------------------------------------------------------------

TEST(BridgeMessage, ReadsTheEnvelopeAndAnswersOrDropsAnythingElse) {
  // The kind is compared with the index of the BridgeMessage variant, so reordering its
  // alternatives breaks these numbers.
  struct Case {
    std::string text;
    int kind;  // 0 call, 1 refusal, 2 drop
    uint64_t id = 0;
  };
  // What separates a refusal from a drop is a usable id: with one, the caller can be told its
  // envelope was bad; without one, there is nobody to answer. Usable ids are whole numbers from 0
  // to 9007199254740991 (2^53 - 1), the largest range a JavaScript number holds exactly. So 3.0
  // passes as 3, while 1.5, -1 and 9007199254740992 are dropped.
  const Case cases[] = {
      {R"([7,"offline_status","{}"])", 0, 7},
      {R"([9007199254740991,"x","{\"a\":1}"])", 0, 9007199254740991ULL},
      {R"([3.0,"x","{}"])", 0, 3},
      {R"([7,"offline_status"])", 1, 7},
      {R"([7,"offline_status",{}])", 1, 7},  // arguments not as text
      {R"([7,42,"{}"])", 1, 7},
      {R"([7,"a","{}",1])", 1, 7},
      {R"([-1,"a","{}"])", 2},
      {R"([1.5,"a","{}"])", 2},
      {R"([9007199254740992,"a","{}"])", 2},
      {R"(["7","a","{}"])", 2},
      {R"({"id":7,"name":"a","args":"{}"})", 2},
      {R"([])", 2},
      {R"("just text")", 2},
      {R"([7,"a","{}")", 2},  // cut short
      {"", 2},
      {R"([[[[[[1]]]]]])", 2},
      {R"([7,"\ud800","{}"])", 2},  // a lone surrogate the bridge never sends
  };
  for (const auto& c : cases) {
    BridgeMessage m = read_bridge_message(c.text);
    // Must stop here on a mismatch, since std::get below throws when the variant holds another
    // alternative.
    ASSERT_EQ(static_cast<int>(m.index()), c.kind) << c.text;
    if (c.kind == 0) {
      EXPECT_EQ(std::get<BridgeCall>(m).id, c.id) << c.text;
    }
    if (c.kind == 1) {
      EXPECT_EQ(std::get<BridgeRefusal>(m).id, c.id) << c.text;
      EXPECT_EQ(std::get<BridgeRefusal>(m).sentence, kBadEnvelope);
    }
  }
  auto call = std::get<BridgeCall>(read_bridge_message(R"([1,"offline_add","{\"entry\":{}}"])"));
  EXPECT_EQ(call.name, "offline_add");
  // The arguments arrive as text inside the JSON, so one level of escaping has been removed and
  // the inner object is still unparsed.
  EXPECT_EQ(call.args_text, R"({"entry":{}})");
  // A NUL inside the name travels as it is; the core then matches no command with it.
  auto nul = std::get<BridgeCall>(read_bridge_message(R"([1,"offline_status\u0000x","{}"])"));
  // The length is given because a plain literal would end at the NUL: 14 characters, the NUL and
  // the x make 16.
  EXPECT_EQ(nul.name, std::string("offline_status\0x", 16));
}

TEST(BridgeReply, EchoesTheIdAndCarriesValueOrSentence) {
  EXPECT_EQ(bridge_reply(12, true, R"({"a":[1,2]})"), R"({"id":12,"ok":true,"value":{"a":[1,2]}})");
  // An empty value becomes null, which keeps the reply valid JSON.
  EXPECT_EQ(bridge_reply(0, true, ""), R"({"id":0,"ok":true,"value":null})");
  // The sentence has quotes and a line break that need escaping. It is parsed back instead of
  // compared as text, so the exact style of escaping is left open.
  std::string error = bridge_reply(5, false, "Command \"x\" not allowed by ACL\n</script>");
  auto parsed = read_json(error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->at("error").as_string(), "Command \"x\" not allowed by ACL\n</script>");
  EXPECT_EQ(parsed->at("id").to_number<uint64_t>(), 5u);
  EXPECT_FALSE(parsed->at("ok").as_bool());
}

TEST(DocumentScript, BootstrapRunsInTopDocumentsOnlyAfterTheBridge) {
  std::string script = document_script("BOOT();");
  auto bridge = script.find("__LUMORA_INVOKE__");
  // Searches for the guard together with the bootstrap inside it, so a bootstrap placed outside
  // the condition is not found.
  auto guard = script.find("if (window === window.top) {\nBOOT();\n}");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(guard, std::string::npos);
  EXPECT_LT(bridge, guard);
}

// --- the local page origin ----------------------------------------------------------------------

TEST(LocalResource, OtherHostsAreNotAnswered) {
  // Ignores the path and serves the same page each time, so a missing answer can only come from
  // the check of the address.
  auto serve = [](std::string_view) { return config::serve_local_page("/index.html"); };
  for (std::string url :
       {kLocal + ".evil.example/index.html",
        "http://evil.example/" + std::string(build::kLocalHost) + "/index.html", kService,
        std::string("not a url")}) {
    EXPECT_FALSE(answer_resource_request(url, "GET", serve)) << url;
  }
  // Only the presence of an answer is checked here, not its status: an upper-case host is still
  // recognised as the local one, though the LocalHostForms test expects a 400 for that form.
  std::string upper = kLocal + "/index.html";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(answer_resource_request(upper, "GET", serve));
}

TEST(LocalResource, ServesAssetsWithTheirHeadersAndRefusesEverythingElse) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    bool csp;
  };
  // The query and fragment are cut off before the lookup, and an empty path gives the same kind of
  // page as "/". Dot segments are not resolved, whether written plainly or percent-encoded, so
  // "/../index.html" is a 404 even though the page exists.
  const Case cases[] = {
      {"/", 200, "text/html", true},
      {"", 200, "text/html", true},
      {"/index.html?probe=1#top", 200, "text/html", true},
      {"/offline.html", 200, "text/html", true},
      {"/logo.png", 200, "image/png", false},
      {"/missing.html", 404, "text/plain", false},
      {"/../index.html", 404, "text/plain", false},
      {"/%2e%2e/index.html", 404, "text/plain", false},
      {"/index.html/..", 404, "text/plain", false},
      {"/..%5cindex.html", 404, "text/plain", false},
      {"//index.html", 404, "text/plain", false},
  };
  std::function<LocalResponse(std::string_view)> serve = config::serve_local_page;
  for (const auto& c : cases) {
    auto answer = answer_resource_request(kLocal + c.path, "GET", serve);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_NE(answer->headers.find("Content-Type: " + c.type), std::string::npos) << c.path;
    // Compares presence with the expected flag, which catches a policy missing from a page as well
    // as one added to an image or an error.
    EXPECT_EQ(answer->headers.find("Content-Security-Policy: ") != std::string::npos, c.csp)
        << c.path;
    EXPECT_NE(answer->headers.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(answer->reason, c.status == 200 ? "OK" : "Not Found");
  }
  auto page = answer_resource_request(kLocal + "/index.html", "GET", serve);
  // With 'self', browsers let the page be framed only by documents of its own origin.
  EXPECT_NE(page->headers.find("frame-ancestors 'self'"), std::string::npos);
  EXPECT_FALSE(page->body.empty());
  // HEAD gives the status of GET with the body left empty.
  auto head = answer_resource_request(kLocal + "/index.html", "HEAD", serve);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto post = answer_resource_request(kLocal + "/index.html", "POST", serve);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers.find("Content-Security-Policy"), std::string::npos);
}

TEST(LocalResource, TheQueryNeverReachesTheCoreAndBrokenHeadersAreLeftOut) {
  std::string seen;
  auto serve = [&](std::string_view path) {
    seen = path;
    // If X-Bad were written as it is, its line break would start a Set-Cookie header of its own.
    // The whole header is left out, and X-Ok beside it must survive.
    return LocalResponse{200, "text/plain", "x", {{"X-Bad", "a\r\nSet-Cookie: b=1"}, {"X-Ok", "1"}}};
  };
  auto answer = answer_resource_request(kLocal + "/a/b.txt?q=%0d%0a#f", "GET", serve);
  ASSERT_TRUE(answer);
  EXPECT_EQ(seen, "/a/b.txt");
  EXPECT_EQ(answer->headers.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(answer->headers.find("X-Ok: 1"), std::string::npos);
  // An empty line would end the header block early and turn the rest into body.
  EXPECT_EQ(answer->headers.find("\r\n\r\n"), std::string::npos);
}

// --- new windows, downloads ------------------------------------------------------------------------

TEST(NewWindow, FeaturesBecomeTheRequestAndTheCoreAnswerTheAction) {
  auto none = new_window_request("https://x", {});
  EXPECT_FALSE(none.x || none.y || none.width || none.height);
  auto full = new_window_request("https://x", {true, true, 10, 20, 640, 480});
  EXPECT_EQ(full.x, 10);
  EXPECT_EQ(full.y, 20);
  EXPECT_EQ(full.width, 640u);
  EXPECT_EQ(full.height, 480u);
  // The x of 4000000000 exceeds what int32_t holds and is clamped to INT32_MAX. A width of 0
  // counts as not given, while the height of 300 next to it is kept: each side is judged alone.
  auto zero = new_window_request("https://x", {true, true, 4000000000u, 0, 0, 300});
  EXPECT_EQ(zero.x, INT32_MAX);
  EXPECT_FALSE(zero.width);
  EXPECT_EQ(zero.height, 300u);
  EXPECT_EQ(popup_action(std::nullopt), PopupAction::Refuse);
  EXPECT_EQ(popup_action(WindowOptions{}), PopupAction::Create);
}

TEST(Download, TheCoreAnswerBecomesThePlan) {
  // No answer and an empty path mean different things: the first keeps the proposed place, the
  // second cancels the download.
  EXPECT_EQ(download_plan(std::nullopt).kind, DownloadPlan::KeepProposed);
  EXPECT_EQ(download_plan(std::filesystem::path()).kind, DownloadPlan::Cancel);
  auto reserved = download_plan(std::filesystem::path("/d/report (1).pdf"));
  EXPECT_EQ(reserved.kind, DownloadPlan::UseReserved);
  EXPECT_EQ(reserved.path, std::filesystem::path("/d/report (1).pdf"));
}

// --- geometry ------------------------------------------------------------------------------------

TEST(Geometry, LogicalToPhysicalAndCentring) {
  struct Case {
    int32_t logical;
    uint32_t dpi;
    int32_t physical;
  };
  // The scale is dpi / 96: 900 at 120 dpi is 900 * 1.25 = 1125. Fractions are rounded, so 1 at 168
  // dpi is 1.75 and becomes 2. A dpi of 0 leaves the value as it was.
  for (const Case& c : {Case{1280, 96, 1280}, Case{1280, 144, 1920}, Case{900, 120, 1125},
                        Case{-100, 144, -150}, Case{5, 0, 5}, Case{1, 168, 2}}) {
    EXPECT_EQ(to_physical(c.logical, c.dpi), c.physical) << c.logical << "@" << c.dpi;
  }
  EXPECT_EQ(to_physical(uint32_t{820}, 144u), 1230u);
  // The left edge is (1920 - 1296) / 2 = 312 and the top is (1040 - 859) / 2 = 90.5, cut to 90;
  // adding the size gives 1608 and 949.
  EXPECT_EQ(centered_in({0, 0, 1920, 1040}, 1296, 859), (Rect{312, 90, 1608, 949}));
  // The area's own origin is added: 1920 + (1920 - 100) / 2 = 2830.
  EXPECT_EQ(centered_in({1920, 0, 3840, 1080}, 100, 100), (Rect{2830, 490, 2930, 590}));
  // A window larger than the area would start at (800 - 1296) / 2 = -248; it is held at the area's
  // corner and keeps its size.
  EXPECT_EQ(centered_in({0, 0, 800, 600}, 1296, 859), (Rect{0, 0, 1296, 859}));
}

// A chosen screen is found again by its name and corner; one moved or renamed meanwhile is not it.
TEST(Geometry, TheChosenMonitorIsFoundByNameAndCorner) {
  const std::vector<Monitor> listed = {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 1.0, true},
                                       {"\\\\.\\DISPLAY2", 1920, -200, 2560, 1440, 1.5, false},
                                       {"", -1280, 0, 1280, 1024, 1.0, false}};
  struct Case {
    Monitor wanted;
    std::optional<Rect> rect;
  };
  // The rectangle is built from the listed monitor, not the wanted one: 1920 + 2560 = 4480 and
  // -200 + 1440 = 1240. An empty name matches like any other, as long as the corner agrees.
  const Case cases[] = {
      {{"\\\\.\\DISPLAY2", 1920, -200}, Rect{1920, -200, 4480, 1240}},
      {{"\\\\.\\DISPLAY1", 0, 0, 1, 1}, Rect{0, 0, 1920, 1080}},  // the size is not asked
      {{"", -1280, 0}, Rect{-1280, 0, 0, 1024}},
      {{"\\\\.\\DISPLAY2", 0, 0}, std::nullopt},  // moved since it was chosen
      {{"\\\\.\\DISPLAY3", 1920, -200}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_monitor_rect(listed, c.wanted), c.rect) << c.wanted.name;
}

}  // namespace
}  // namespace lumora::platform::webview
