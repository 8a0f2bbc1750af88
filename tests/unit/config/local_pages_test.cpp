/*
 * Checks how embedded pages are served: path to asset, nonces written into the page, and the
 * matching policy header. Most tests call serve_local_page and compare the nonces found in the
 * body with the sources in the Content-Security-Policy header, since a browser applies an inline
 * element only when the two agree. Two tests call secure_page directly with small pages of their
 * own, which shows the rewriting apart from the asset table.
 */
#include "config/local_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "config/build_settings.hpp"
#include "config/csp.hpp"

namespace {

using namespace lumora::config;
using lumora::platform::LocalResponse;

// Values come back in page order, which the tests rely on when they match each nonce to its
// directive. An empty value or a placeholder left in place would be returned too.
std::vector<std::string> nonces_in(const std::string& html) {
  std::vector<std::string> out;
  std::regex nonce(R"re(nonce="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), nonce);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string header(const LocalResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// A directive that is absent and one without sources both give an empty list.
std::vector<std::string> sources_of(const std::string& policy, const std::string& directive) {
  for (const CspDirective& d : parse_csp(policy))
    if (d.name == directive) return d.sources;
  return {};
}

TEST(LocalPages, StartPageHasTheExactPolicyWithItsNonceAndHash) {
  // The query and fragment are dropped before the lookup, a missing leading slash is supplied, and
  // "/" stands for the start page.
  for (const char* path : {"/", "/index.html", "index.html", "/index.html?from=test", "/#top"}) {
    LocalResponse r = serve_local_page(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body.find(kNoncePlaceholder), std::string::npos);
    auto nonces = nonces_in(r.body);
    ASSERT_EQ(nonces.size(), 1u) << "one style element";
    const std::string domain(lumora::build::kServiceDomain);
    // The whole string is compared, so order matters too: the nonce and the hash come after the
    // configured sources of their own directive. 'unsafe-inline' stays in both because each has a
    // nonce or hash beside it.
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; connect-src https://*." + domain +
                  " http://localhost:* http://127.0.0.1:*; img-src 'self' data: https://*." +
                  domain + "; style-src 'self' 'unsafe-inline' 'nonce-" + nonces[0] +
                  "'; script-src 'self' 'unsafe-inline' " +
                  std::string(find_asset("/index.html")->script_hashes[0]) +
                  "; frame-ancestors 'self'");
    EXPECT_EQ(r.headers.size(), 1u);
  }
}

TEST(LocalPages, EveryHtmlPageIsServedUnderThePolicy) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (!asset.key.ends_with(".html")) continue;
    LocalResponse r = serve_local_page(asset.key);
    ASSERT_EQ(r.status, 200);
    std::string policy = header(r, "Content-Security-Policy");
    auto style = sources_of(policy, "style-src");
    for (const std::string& n : nonces_in(r.body))
      EXPECT_NE(std::ranges::find(style, "'nonce-" + n + "'"), style.end()) << asset.key;
    auto script = sources_of(policy, "script-src");
    // The hashes are those recorded in the table, so serving must not alter the text of a script,
    // or the browser would refuse to run it.
    for (std::string_view h : asset.script_hashes)
      EXPECT_NE(std::ranges::find(script, h), script.end()) << asset.key;
    // Framed only by another of the shell's own pages.
    EXPECT_EQ(sources_of(policy, "frame-ancestors"), std::vector<std::string>{"'self'"})
        << asset.key;
  }
}

TEST(LocalPages, NoncesAreFreshOnEveryLoad) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Each pass serves the page anew, so a nonce kept from an earlier load would fail the insert
    // below.
    auto nonces = nonces_in(serve_local_page("/index.html").body);
    ASSERT_EQ(nonces.size(), 1u);
    EXPECT_TRUE(seen.insert(nonces[0]).second) << "nonce repeated: " << nonces[0];
  }
}

TEST(LocalPages, OneNoncePerPlaceholderInTheRightDirective) {
  // Tag names are matched in either letter case, and the element decides the directive: the two
  // style nonces go to style-src, the script's to script-src. The placeholder in the paragraph is
  // not a nonce attribute and must survive.
  std::string html =
      "<style nonce=\"__LUMORA_NONCE__\">a{}</style>"
      "<STYLE media=\"print\" nonce=\"__LUMORA_NONCE__\">b{}</STYLE>"
      "<script nonce=\"__LUMORA_NONCE__\" src=\"x.js\"></script>"
      "<p>__LUMORA_NONCE__ in text stays</p>";
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  // The page is rewritten in place and the finished policy is returned, so html must be read after
  // this call.
  std::string policy = secure_page(html, hashes, "default-src 'self'; style-src 'self'");

  auto nonces = nonces_in(html);
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u);
  EXPECT_NE(html.find("<p>__LUMORA_NONCE__ in text stays</p>"), std::string::npos);
  // The given policy has no script-src, so one is added at the end, with the nonce ahead of the
  // hashes.
  EXPECT_EQ(policy, "default-src 'self'; style-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" +
                        nonces[1] + "'; script-src 'nonce-" + nonces[2] +
                        "' 'sha256-AAAA' 'sha256-BBBB'");
}

// Nothing inline to allow: 'unsafe-inline' would be honoured there, so it goes.
TEST(LocalPages, PageWithoutPlaceholdersOrHashesAllowsNothingInline) {
  std::string html = "<p>plain</p>";
  const std::string policy = configured_content_security_policy();
  std::string expected = policy;
  // The leading space is erased along with the source, so "style-src 'self' 'unsafe-inline'; "
  // becomes "style-src 'self'; " with no gap that would break the comparison.
  for (auto at = expected.find(" 'unsafe-inline'"); at != std::string::npos;
       at = expected.find(" 'unsafe-inline'"))
    expected.erase(at, std::string_view(" 'unsafe-inline'").size());
  EXPECT_EQ(secure_page(html, {}, policy), expected);
  EXPECT_EQ(html, "<p>plain</p>");
}

TEST(LocalPages, NonHtmlHasItsTypeAndNoPolicy) {
  LocalResponse r = serve_local_page("/logo.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_TRUE(r.headers.empty());
  // The body equals the decompressed asset, so nothing is rewritten in a file that is not a page.
  EXPECT_EQ(r.body, *decompress_asset(*find_asset("/logo.png")));
}

TEST(LocalPages, UnknownPathsAreNotFound) {
  // Paths are not normalised: "..", a doubled slash and a trailing slash each miss, although the
  // page they resemble exists.
  for (const char* path : {"/missing.html", "/index.htm", "/index.html/", "/../index.html",
                           "//index.html", "/CMakeLists.txt", "/logo.png.br"}) {
    LocalResponse r = serve_local_page(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Not found");
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(LocalPages, NonceIsA128BitDecimalNumber) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string n = random_nonce();
    EXPECT_FALSE(n.empty());
    EXPECT_LE(n.size(), 39u);  // 2^128 has 39 digits
    EXPECT_TRUE(std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) << n;
    // A lone "0" is a valid draw, but a longer number must not start with a zero.
    EXPECT_TRUE(n.size() == 1 || n[0] != '0') << n;
    seen.insert(n);
  }
  // Among 100 draws there are 4950 pairs, so with 128 random bits a repeat by chance is out of the
  // question in practice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
