/*
 * Checks how page addresses are split into scheme and host, and that text without a valid scheme
 * is refused by parse_page_url and gives an empty string from url_scheme.
 */
#include "access/page_url.hpp"

#include <gtest/gtest.h>

namespace lumora::access {
namespace {

TEST(PageUrl, SchemeAndHostOfNormalisedWebAddresses) {
  struct Case {
    std::string url, scheme, host;
  };
  // Addresses without an authority, such as mailto: or blob:, parse with an empty host; the https
  // address inside a blob: is not taken for one.
  const std::vector<Case> cases = {
      {"https://App.Example.COM/a?b#c", "https", "app.example.com"},
      {"HTTP://localhost:8080/", "http", "localhost"},
      {"lumora://localhost/index.html", "lumora", "localhost"},
      {"mailto:someone@example.com", "mailto", ""},
      {"data:text/html,<h1>hi there</h1>", "data", ""},
      {"blob:https://app.example.com/0f1e", "blob", ""},
      {"about:blank", "about", ""},
      {"https://example.com/a|b^c/100%", "https", "example.com"},
      {"https://example.com/list[1]", "https", "example.com"},
      {"http://[::1]:8080/", "http", "[::1]"},
      {"https://example.com/caf\xc3\xa9", "https", "example.com"},
  };
  for (const auto& c : cases) {
    auto u = parse_page_url(c.url);
    ASSERT_TRUE(u) << c.url;
    // Only the parsed scheme is lowered here: url_host and url_scheme must return lower case
    // themselves.
    EXPECT_EQ(ascii_lower(u->scheme()), c.scheme) << c.url;
    EXPECT_EQ(url_host(*u), c.host) << c.url;
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
  }
}

TEST(PageUrl, TextThatIsNoAbsoluteAddress) {
  for (std::string text : {"", "index.html", "/admin", "//example.com/", "1http://x/", ":x"}) {
    EXPECT_FALSE(parse_page_url(text)) << text;
    EXPECT_EQ(url_scheme(text), "") << text;
  }
}

}  // namespace
}  // namespace lumora::access
