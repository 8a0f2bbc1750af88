#include "shell/bootstrap_script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lumora::shell::bootstrap_script;
using lumora::shell::js_string_literal;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BootstrapScript, OneSelfInvokingFunctionWithTheValuesInPlace) {
  std::string s = bootstrap_script("https://app.lumora.test", "lumora.test", "windows");
  EXPECT_TRUE(s.starts_with("(function () {\n"));
  EXPECT_TRUE(s.ends_with("})();\n"));
  EXPECT_EQ(count(s, R"(window.__LUMORA_URL__ = "https://app.lumora.test";)"), 1u);
  EXPECT_EQ(count(s, "window.__LUMORA_DESKTOP__ = true;"), 1u);
  EXPECT_EQ(count(s, R"(window.__LUMORA_PLATFORM__ = "windows";)"), 1u);
  EXPECT_EQ(count(s, R"(classList.add("lm-desktop", 'lm-' + "windows"))"), 1u);
  EXPECT_EQ(count(s, R"("windows")"), 2u);
  // End-anchored, case-sensitive (no "i" flag), dots escaped.
  EXPECT_EQ(count(s, R"(new RegExp("(^|\\.)lumora\\.test$"))"), 1u);
  EXPECT_EQ(count(s, R"("lm_desktop=1; path=/; max-age=31536000; secure; samesite=lax")"), 1u);
  EXPECT_EQ(count(s, R"(observer.observe(document, { childList: true });)"), 1u);
  EXPECT_EQ(count(s, R"(document.addEventListener("DOMContentLoaded", mark);)"), 1u);
  EXPECT_EQ(count(s, R"(target.closest("a[href]"))"), 1u);
  EXPECT_EQ(count(s, R"(window.open(url.href, "_blank");)"), 1u);
  EXPECT_EQ(count(s, "}, true);"), 1u);  // the click listener runs in the capture phase
  EXPECT_EQ(count(s, "@"), 0u);
}

TEST(BootstrapScript, OnlyTheValuesChange) {
  std::string a = bootstrap_script("https://app.lumora.test", "lumora.test", "windows");
  std::string b = bootstrap_script("https://app.example.org", "example.org", "linux");
  auto swap = [](std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string a2 = swap(
      swap(swap(a, "app.lumora.test", "app.example.org"), R"(lumora\\.test)", R"(example\\.org)"),
      "\"windows\"", "\"linux\"");
  EXPECT_EQ(a2, b);
}

TEST(BootstrapScript, ValuesAreEscapedInEveryPlace) {
  std::string s = bootstrap_script(R"(https://a"b\c)", "x.y", R"(p"q\r)");
  EXPECT_EQ(count(s, R"(window.__LUMORA_URL__ = "https://a\"b\\c";)"), 1u);
  EXPECT_EQ(count(s, R"(window.__LUMORA_PLATFORM__ = "p\"q\\r";)"), 1u);
  EXPECT_EQ(count(s, R"('lm-' + "p\"q\\r")"), 1u);
}

TEST(BootstrapScript, ValuesThatLookLikeTemplateMarkersStayAsTheyAre) {
  std::string s = bootstrap_script("@PLATFORM@", "@BASE_URL@", "@SERVICE_PATTERN@");
  EXPECT_EQ(count(s, R"(window.__LUMORA_URL__ = "@PLATFORM@";)"), 1u);
  EXPECT_EQ(count(s, R"(window.__LUMORA_PLATFORM__ = "@SERVICE_PATTERN@";)"), 1u);
  EXPECT_EQ(count(s, R"(new RegExp("(^|\\.)@BASE_URL@$"))"), 1u);
}

TEST(BootstrapScript, ServiceDomainIsARegexLiteralMatch) {
  // Every regular-expression character is escaped, not only the dots.
  std::string s = bootstrap_script("https://x", "a-b.c+d", "linux");
  EXPECT_EQ(count(s, R"(new RegExp("(^|\\.)a-b\\.c\\+d$"))"), 1u);
}

TEST(JsStringLiteral, EscapesWhatWouldBreakAStringOrAScriptElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain https://x.y/p?q=1", R"("plain https://x.y/p?q=1")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {"tab\tnul" + std::string(1, '\0') + "\x7f", R"("tab\u0009nul\u0000\u007f")"},
      {"ls\u2028ps\u2029", R"("ls\u2028ps\u2029")"},
      {"</script><!--", R"("\u003c/script>\u003c!--")"},
      {"caf\u00e9 \u20ac", "\"caf\u00e9 \u20ac\""},  // other UTF-8 passes through
      {"\xe2\x80", "\"\xe2\x80\""},                  // a cut sequence is left alone
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(js_string_literal(in), out) << in;
}

}  // namespace
