/*
 * Checks the scanner that turns a page into the list of CSP hash sources for its inline scripts,
 * or into an error. hash_source is first pinned to two fixed values; the scan tests then compare
 * against those values or against hash_source itself. The last test feeds in pages that must give
 * an error instead of a list.
 */
#include "html_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lumora::tools::hash_source;
using lumora::tools::scan_html;

// Written out as literals, so a mistake shared by hash_source and scan_html cannot cancel itself
// out.
constexpr const char* kAlert = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";  // alert(1)
constexpr const char* kA = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";      // a

TEST(HtmlScan, HashSourceIsStandardBase64OfSha256) {
  EXPECT_EQ(hash_source("alert(1)"), kAlert);
  EXPECT_EQ(hash_source("a"), kA);  // has '/' and '+', so not the URL-safe alphabet
}

TEST(HtmlScan, HashesEveryInlineScriptInOrder) {
  struct Case {
    const char* html;
    // In page order. An empty list means the page was accepted and has no inline script, which is
    // not the same as an error.
    std::vector<std::string> hashes;
  };
  const Case cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script>alert(1)</script>", {kAlert}},
      {"<script>a</script><div></div><script>alert(1)</script>", {kA, kAlert}},
      {"<SCRIPT type=\"module\">alert(1)</Script >", {kAlert}},
      {"<script data-x='a>b'>a</script>", {kA}},  // '>' inside a quoted attribute
      {"<script src=\"x.js\"></script><script>a</script>", {kA}},
      {"<script defer src=x.js></script>", {}},
      {"<script data-src=\"x\">a</script>", {kA}},  // only an attribute named src makes it external
      {"<!-- <script>alert(1)</script> --><script>a</script>", {kA}},
      {"<scripts>a</scripts>", {}},
      {"<style nonce=\"__LUMORA_NONCE__\">p{}</style><script>a</script>", {kA}},
      {"<script nonce=\"__LUMORA_NONCE__\">a</script>", {kA}},
  };
  for (const Case& c : cases) {
    auto got = scan_html(c.html);
    ASSERT_TRUE(got.has_value()) << c.html << ": " << got.error();
    EXPECT_EQ(*got, c.hashes) << c.html;
  }
}

TEST(HtmlScan, HashCoversTheExactBytesBetweenTheTags) {
  auto got = scan_html("<script>\n  alert(1);\n</script>");
  ASSERT_TRUE(got.has_value());
  // The newlines and the indentation count: a browser hashes the script's text as it stands, so a
  // hash of trimmed text would not match and the script would be blocked.
  EXPECT_EQ(got->at(0), hash_source("\n  alert(1);\n"));
}

TEST(HtmlScan, RejectsPagesThePolicyWouldBreak) {
  const char* cases[] = {
      "<style>p{}</style>",                              // style without a nonce
      "<style nonce=\"abc\">p{}</style>",                // fixed nonce
      "<p>__LUMORA_NONCE__</p>",                         // placeholder in text
      "<script>var n = \"__LUMORA_NONCE__\";</script>",  // ... in a script
      "<div nonce=\"__LUMORA_NONCE__\"></div>",          // ... on another element
      "<!-- __LUMORA_NONCE__ -->",                       // ... in a comment
      "<script>alert(1)",                                // unclosed script
      "<style nonce=\"__LUMORA_NONCE__\">p{}",           // unclosed style
      "<script src='x.js'",                              // unclosed tag
      "<!-- open comment",
  };
  // Only the refusal is checked, not its wording. The placeholder rows mirror the accepted pages
  // above, where it stands as the nonce of a style or script element.
  for (const char* html : cases) EXPECT_FALSE(scan_html(html).has_value()) << html;
}

}  // namespace
