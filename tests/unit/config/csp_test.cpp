// The content security policy by its properties, as the embedded pages are served under it: the
// directives in their order with their sources, every inline script and style element covered
// (so the browser ignores 'unsafe-inline'), nothing that would let text run as code, and no page
// that can be framed by a stranger.
#include "config/csp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "config/build_settings.hpp"
#include "config/local_pages.hpp"
#include "support/script_hash.hpp"

namespace {

using namespace lumora::config;

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Read independently of parse_csp: "; " between directives, one space between sources.
std::vector<Directive> read_policy(const std::string& policy) {
  std::vector<Directive> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = policy.find("; ", at);
    const std::string text = policy.substr(at, end == std::string::npos ? end : end - at);
    Directive d;
    std::size_t word = 0;
    while (true) {
      const std::size_t space = text.find(' ', word);
      const std::string w = text.substr(word, space == std::string::npos ? space : space - word);
      EXPECT_FALSE(w.empty()) << "an empty source in \"" << text << "\"";
      if (d.name.empty()) {
        d.name = w;
      } else {
        d.sources.push_back(w);
      }
      if (space == std::string::npos) break;
      word = space + 1;
    }
    out.push_back(std::move(d));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

std::vector<std::string> names(const std::vector<Directive>& policy) {
  std::vector<std::string> out;
  for (const Directive& d : policy) out.push_back(d.name);
  return out;
}

const Directive* find(const std::vector<Directive>& policy, const std::string& name) {
  for (const Directive& d : policy)
    if (d.name == name) return &d;
  return nullptr;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Element {
  std::string tag;  // lower case, attributes included
  std::string body;
};

// The elements of one kind ("script", "style") as written, in any letter case.
std::vector<Element> elements(const std::string& html, const std::string& name) {
  std::vector<Element> out;
  const std::string text = lower(html);
  for (std::size_t at = text.find("<" + name); at != std::string::npos;
       at = text.find("<" + name, at + 1)) {
    const char next = text[at + 1 + name.size()];
    if (next != '>' && next != ' ' && next != '\n' && next != '\t') continue;
    const std::size_t open_end = text.find('>', at);
    const std::size_t close = text.find("</" + name, open_end);
    out.push_back({text.substr(at, open_end + 1 - at),
                   html.substr(open_end + 1, close - open_end - 1)});
  }
  return out;
}

using lumora::testing::sha256_source;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::ranges::find(v, s) != v.end();
}

std::string header(const lumora::platform::LocalResponse& r) {
  for (const auto& [k, v] : r.headers)
    if (k == "Content-Security-Policy") return v;
  return {};
}

std::vector<std::string> html_pages() {
  std::vector<std::string> out;
  for (const EmbeddedAsset& a : embedded_assets())
    if (a.key.ends_with(".html")) out.emplace_back(a.key);
  return out;
}

TEST(Csp, DirectivesInTheirOrderWithTheirSourcesForAnyDomain) {
  for (const std::string domain : {"example.org", "lumora.test", "church.example.co.uk"}) {
    const auto policy = read_policy(content_security_policy(domain));
    EXPECT_EQ(names(policy), (std::vector<std::string>{"default-src", "connect-src", "img-src",
                                                      "style-src", "script-src",
                                                      "frame-ancestors"}))
        << domain;
    const std::string any_subdomain = "https://*." + domain;  // never the bare domain
    EXPECT_EQ(find(policy, "default-src")->sources, std::vector<std::string>{"'self'"});
    EXPECT_EQ(find(policy, "connect-src")->sources,
              (std::vector<std::string>{any_subdomain, "http://localhost:*", "http://127.0.0.1:*"}));
    EXPECT_EQ(find(policy, "img-src")->sources,
              (std::vector<std::string>{"'self'", "data:", any_subdomain}));
    EXPECT_EQ(find(policy, "style-src")->sources,
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(find(policy, "script-src")->sources,
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(find(policy, "frame-ancestors")->sources, std::vector<std::string>{"'self'"});
  }
  EXPECT_EQ(configured_content_security_policy(),
            content_security_policy(lumora::build::kServiceDomain));
}

TEST(Csp, NothingLetsTextRunAsCodeOrReachAnyHost) {
  const std::set<std::string> refused = {"'unsafe-eval'", "'wasm-unsafe-eval'", "'unsafe-hashes'",
                                         "'strict-dynamic'", "*", "http:", "https:", "blob:",
                                         "filesystem:", "ws:", "wss:"};
  for (const std::string& key : html_pages()) {
    for (const Directive& d : read_policy(header(serve_local_page(key)))) {
      for (const std::string& s : d.sources) {
        EXPECT_FALSE(refused.contains(lower(s))) << key << " " << d.name << ": " << s;
        if (d.name != "img-src") {
          EXPECT_NE(s, "data:") << key << " " << d.name;
        }
      }
    }
  }
}

// With a hash or nonce in a directive, a browser ignores its 'unsafe-inline': only the listed
// elements run or apply. So every inline script needs its hash and every style element its
// nonce, and attributes the browser would then block (on*=, style=) must not be relied on.
TEST(Csp, EveryInlineScriptAndStyleOfEveryPageIsCoveredSoUnsafeInlineIsIgnored) {
  const auto pages = html_pages();
  ASSERT_GE(pages.size(), 2u);
  for (const std::string& key : pages) {
    const auto r = serve_local_page(key);
    ASSERT_EQ(r.status, 200) << key;
    const auto policy = read_policy(header(r));
    EXPECT_EQ(names(policy), (std::vector<std::string>{"default-src", "connect-src", "img-src",
                                                      "style-src", "script-src",
                                                      "frame-ancestors"}))
        << key << ": the page's sources go into the directives, not after them";
    const auto& scripts = find(policy, "script-src")->sources;
    const auto& styles = find(policy, "style-src")->sources;

    std::size_t inline_scripts = 0;
    for (const Element& e : elements(r.body, "script")) {
      if (e.tag.find(" src=") != std::string::npos) continue;
      ++inline_scripts;
      EXPECT_TRUE(contains(scripts, sha256_source(e.body)))
          << key << ": an inline script without its hash does not run";
    }
    // Fresh numbers, each one in the page and in style-src.
    std::size_t style_elements = 0;
    for (const Element& e : elements(r.body, "style")) {
      ++style_elements;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(e.tag, m, std::regex(R"re(nonce="([0-9]+)")re")))
          << key << ": a style element without its nonce does not apply: " << e.tag;
      EXPECT_TRUE(contains(styles, "'nonce-" + m[1].str() + "'")) << key;
    }
    // Beyond 'self' 'unsafe-inline': exactly one source per element. A directive with none
    // keeps 'self' alone, since there a browser would honour 'unsafe-inline'.
    EXPECT_EQ(scripts.size(), inline_scripts ? 2 + inline_scripts : 1) << key;
    EXPECT_EQ(styles.size(), style_elements ? 2 + style_elements : 1) << key;
    if (inline_scripts == 0) {
      // A page without script must not need any: nothing in it may be a script at all.
      EXPECT_EQ(scripts, std::vector<std::string>{"'self'"}) << key;
      EXPECT_EQ(lower(r.body).find("<script"), std::string::npos) << key;
    }

    const std::string text = lower(r.body);
    EXPECT_FALSE(std::regex_search(text, std::regex(R"re(<[^>]*\son[a-z]+\s*=)re")))
        << key << ": inline event handlers are blocked";
    EXPECT_FALSE(std::regex_search(text, std::regex(R"re(<[^>]*\sstyle\s*=)re")))
        << key << ": style attributes are blocked";
    EXPECT_EQ(text.find("javascript:"), std::string::npos) << key;
  }
}

TEST(Csp, NoncesAreDrawnAfreshForEveryLoadOfEveryPage) {
  for (const std::string& key : html_pages()) {
    std::set<std::string> seen;
    for (int load = 0; load < 5; ++load) {
      const auto policy = read_policy(header(serve_local_page(key)));
      for (const std::string& s : find(policy, "style-src")->sources) {
        if (!s.starts_with("'nonce-")) continue;
        EXPECT_TRUE(seen.insert(s).second) << key << ": " << s << " came again";
        EXPECT_GE(s.size(), 7 + 20u) << key << ": too few digits for 128 bits";  // 2^127 has 39
      }
    }
  }
}

TEST(Csp, ParseAndFormatNormaliseLooseText) {
  const std::string policy = content_security_policy("example.org");
  EXPECT_EQ(format_csp(parse_csp(policy)), policy);
  EXPECT_EQ(format_csp(parse_csp("  a  x\ty ;; b ;")), "a x y; b");
  EXPECT_TRUE(parse_csp("").empty());
}

TEST(Csp, UnsafeInlineStaysOnlyBesideANonceOrHash) {
  Csp csp = parse_csp(
      "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1'; script-src 'self' "
      "'unsafe-inline'; img-src 'unsafe-inline' 'sha384-x'; connect-src 'unsafe-inline'");
  drop_bare_unsafe_inline(csp);
  EXPECT_EQ(format_csp(csp),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1'; script-src 'self'; "
            "img-src 'unsafe-inline' 'sha384-x'; connect-src");
}

TEST(Csp, AddSourceAppendsOrAddsTheDirective) {
  Csp csp = parse_csp("default-src 'self'; style-src 'self'");
  add_csp_source(csp, "style-src", "'nonce-1'");
  add_csp_source(csp, "script-src", "'sha256-x'");
  EXPECT_EQ(format_csp(csp),
            "default-src 'self'; style-src 'self' 'nonce-1'; script-src 'sha256-x'");
}

}  // namespace
