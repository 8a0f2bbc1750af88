// The page boundary as a hostile page tries it: other forms of the local host, local pages framed
// by strangers, replies aimed at another document's calls, addresses built to break out of a
// handler's quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/check.hpp"
#include "core/page_url.hpp"
#include "config/build_settings.hpp"
#include "config/local_pages.hpp"
#include "backends/fake/fake_platform.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "shell/policy.hpp"
#include "support/local_origin.hpp"
#include "support/page_script.hpp"

namespace lumora::platform::webview {
namespace {

const std::string kScheme(build::kLocalScheme);
const std::string kHost(build::kLocalHost);
using test::kLocal;
using test::kService;

// WebView2's filter wildcards: '*' any run of characters, '?' exactly one.
bool filter_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*')
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (filter_matches(pattern.substr(1), text.substr(skip))) return true;
  if (text.empty() || pattern[0] == '*') return false;
  return (pattern[0] == '?' || pattern[0] == text[0]) &&
         filter_matches(pattern.substr(1), text.substr(1));
}

std::string escaped_first_letter(const std::string& host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(host[0]);
  return std::string("%") + kHex[b >> 4] + kHex[b & 15] + host.substr(1);
}

std::string upper_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

struct StrayForm {
  std::string url;
  bool engine_form;  // as the engine reports it (it decodes escapes and drops the default port)
};

std::vector<StrayForm> stray_forms() {
  std::vector<StrayForm> forms = {
      {kScheme + "://user@" + kHost + "/offline.html", true},
      {kScheme + "://user:secret@" + kHost + "/offline.html", true},
      {kScheme + "://@" + kHost + "/", true},
      {kScheme + "://" + kHost + ":8080/offline.html", true},
      {kScheme + "://u@" + kHost + ":1/", true},
      {kScheme + "://" + kHost + "./offline.html", true},
      {kScheme + "://" + kHost + ":/", false},
      {kScheme + "://" + escaped_first_letter(kHost) + "/offline.html", false},
      // WebKit keeps the host's case for a scheme of its own; Chromium lowers an http host
      // before any filter sees it.
      {kScheme + "://" + upper_case(kHost) + "/offline.html", false},
  };
  if (kScheme == "http") {  // the same name over https or a socket reaches the loopback too
    for (std::string other : {"https", "wss", "ws"})
      forms.push_back({other + "://" + kHost + "/offline.html", true});
  }
  return forms;
}

TEST(LocalHostForms, EveryOtherFormIsAnsweredHereAndNeverLoaded) {
  auto serve = [](std::string_view path) { return config::serve_local_page(path); };
  const std::string filter = local_resource_filter();
  for (const auto& form : stray_forms()) {
    SCOPED_TRACE(form.url);
    EXPECT_TRUE(lumora::names_local_host(form.url));
    EXPECT_FALSE(access::is_local_page(form.url));
    EXPECT_TRUE(shell::is_stray_local_address(form.url));
    if (form.engine_form) {
      EXPECT_TRUE(filter_matches(filter, form.url)) << filter;
    }
    for (std::string method : {"GET", "HEAD", "POST"}) {
      auto answer = answer_resource_request(form.url, method, serve);
      ASSERT_TRUE(answer) << method;
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->reason, "Bad Request");
      EXPECT_NE(answer->headers.find("Cache-Control: no-store"), std::string::npos);
      EXPECT_EQ(answer->headers.find("Content-Security-Policy"), std::string::npos);
    }
    EXPECT_FALSE(shell::allows_in_place(form.url));
    fake::FakePlatform platform;
    EXPECT_FALSE(shell::handle_navigation(platform, form.url));
    shell::open_externally(platform, form.url);
    EXPECT_TRUE(platform.opened.empty());
    EXPECT_EQ(shell::decide_new_window(form.url), shell::NewWindowDecision::Refuse);
  }
}

TEST(LocalHostForms, TheExactOriginIsServedAndOtherHostsAreLeftAlone) {
  auto serve = [](std::string_view path) { return config::serve_local_page(path); };
  EXPECT_TRUE(filter_matches(local_resource_filter(), kLocal + "/offline.html"));
  // The scheme's case is no part of the origin; the host's is (see stray_forms).
  for (std::string url :
       {kLocal + "/offline.html", upper_case(kScheme) + "://" + kHost + "/offline.html"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(shell::is_stray_local_address(url));
    EXPECT_TRUE(shell::allows_in_place(url));
    auto answer = answer_resource_request(url, "GET", serve);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  for (std::string url :
       {kScheme + "://x." + kHost + "/", kScheme + "://" + kHost + ".evil.example/",
        "https://evil.example/" + kHost + "/offline.html", "https://evil.example/?u=" + kHost,
        kService + "/admin"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(lumora::names_local_host(url));
    EXPECT_FALSE(answer_resource_request(url, "GET", serve));
  }
}

TEST(HandlerText, WhatMayNotStandInAnAddressIsEncoded) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"mailto:a@example.org?subject=Hi there", "mailto:a@example.org?subject=Hi%20there"},
      {"tel:\"+233 20\" --new-window", "tel:%22+233%2020%22%20--new-window"},
      {"whatsapp://send?text=\"x\"\r\n", "whatsapp://send?text=%22x%22%0D%0A"},
      {"https://example.com/a%2Fb?q=100%", "https://example.com/a%2Fb?q=100%25"},
      {"https://example.com/%zz<>\\^`{|}", "https://example.com/%25zz%3C%3E%5C%5E%60%7B%7C%7D"},
      {"sms:+1?body=caf\xc3\xa9", "sms:+1?body=caf%C3%A9"},
      {"https://[::1]:8443/x?a=1&b=2#f", "https://[::1]:8443/x?a=1&b=2#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumora::encode_for_handler(c.in), c.out) << c.in;
}

#ifdef LUMORA_NODE
// The page side of the bridge, run in Node with a stand-in for chrome.webview: ids are drawn at
// random per document, so a reply carrying another document's id settles nothing here; its own
// refusals are the shared sentences.
TEST(BridgeScript, ARepliesIdFromAnotherDocumentSettlesNothing) {
  const char* runner = R"JS(
const src = require('fs').readFileSync(process.argv[2], 'utf8');
function load() {
  const doc = { posted: [], listeners: [] };
  const window = { chrome: { webview: {
    postMessage(m) { doc.posted.push(m); },
    addEventListener(type, f) { if (type === 'message') doc.listeners.push(f); } } } };
  window.top = window;
  new Function('window', src)(window);
  doc.invoke = window.__LUMORA_INVOKE__;
  doc.reply = (m) => doc.listeners.forEach((f) => f({ data: m }));
  return doc;
}
function fail(why) { console.log(why); process.exit(1); }
(async () => {
  const a = load(), b = load();
  const settled = [];
  for (const doc of [a, b])
    for (let i = 0; i < 3; i++)
      doc.invoke('offline_status', {}).then((v) => settled.push(v), (e) => settled.push(e));
  const ids = [...a.posted, ...b.posted].map((m) => m[0]);
  if (new Set(ids).size !== ids.length) fail('ids repeat: ' + ids);
  for (const id of ids) if (!Number.isSafeInteger(id) || id < 0) fail('bad id ' + id);
  for (const m of a.posted) b.reply({ id: m[0], ok: true, value: 'late' });
  await new Promise((r) => setTimeout(r, 10));
  if (settled.length) fail('a reply for the other document settled ' + settled);
  b.reply({ id: b.posted[0][0], ok: true, value: 'mine' });
  await new Promise((r) => setTimeout(r, 10));
  if (settled.length !== 1 || settled[0] !== 'mine') fail('own reply: ' + settled);
  const why = await a.invoke(5).then(() => 'resolved', (e) => e);
  if (why !== process.argv[3]) fail('refusal: ' + why);
  console.log('OK');
})();
)JS";
  const auto run = lumora::testing::run_node(runner, {{"bridge.js", document_script("")}},
                                             {std::string(bridge_text::kNameNotText)});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "OK\n");
}
#endif

}  // namespace
}  // namespace lumora::platform::webview
