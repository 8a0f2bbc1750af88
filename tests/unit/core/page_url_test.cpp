/*
 * Tables of addresses pin down how a page address is read: its scheme and host, whether it is
 * absolute at all, whether it is exactly the local address, and which origin it has. The same text
 * goes through parse_page_url and url_scheme, which have to agree. The cases for the exact local
 * address are built from the build's own scheme and host, so they hold for whatever values are
 * configured.
 */
#include "core/page_url.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support/local_origin.hpp"

namespace lumora {
namespace {

TEST(PageUrl, SchemeAndHostOfNormalisedWebAddresses) {
  struct Case {
    std::string url, scheme, host;
  };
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
    // The parsed scheme is lowered here before it is compared, whereas url_host and url_scheme
    // must return lower case by themselves.
    EXPECT_EQ(ascii_lower(u->scheme()), c.scheme) << c.url;
    EXPECT_EQ(url_host(*u), c.host) << c.url;
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
  }
}

TEST(PageUrl, TextThatIsNoAbsoluteAddress) {
  // "1http" starts with a digit, which a scheme may not, and ":x" has an empty one. The others
  // carry no scheme at all.
  for (std::string text : {"", "index.html", "/admin", "//example.com/", "1http://x/", ":x"}) {
    EXPECT_FALSE(parse_page_url(text)) << text;
    EXPECT_EQ(url_scheme(text), "") << text;
  }
}

std::string hex(char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The cast keeps a byte above 0x7F from becoming a negative index. 't' is 0x74 and gives "74".
  auto b = static_cast<unsigned char>(c);
  return {kDigits[b >> 4], kDigits[b & 15]};
}

// The local origin answers at its exact address only; look-alikes that a lenient parser would
// take for it (user info, a port, an escaped or upper-case host) are other addresses.
TEST(PageUrl, ExactLocalAddress) {
  using test::local_url;
  const std::string scheme(build::kLocalScheme), host(build::kLocalHost);
  struct Case {
    std::string url;
    bool exact;
  };
  // The escaped case replaces the last letter of the host by its percent form, so a host ending in
  // "t" ends in "%74". It names the same host once decoded, yet it must not count as exact.
  const std::vector<Case> cases = {
      {local_url("/offline.html"), true},
      {local_url("/"), true},
      {local_url(), true},
      {local_url("/index.html?x=1#y"), true},
      {scheme + "://u@" + host + "/offline.html", false},
      {scheme + "://u:p@" + host + "/offline.html", false},
      {scheme + "://@" + host + "/offline.html", false},
      {local_url(":1/offline.html"), false},
      {local_url(":/offline.html"), false},
      {scheme + "://" + host.substr(0, host.size() - 1) + "%" + hex(host.back()) + "/offline.html",
       false},
      {scheme + "://" + ascii_lower(host) + ".evil/offline.html", false},
      {"https://" + host + "/offline.html", scheme == "https"},
      {scheme + ":/" + host + "/offline.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exact_local_address(c.url), c.exact) << c.url;
  // This needs a local host with at least one lower-case letter; otherwise upper would equal host
  // and the address would be the exact one.
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(is_exact_local_address(scheme + "://" + upper + "/offline.html"));
}

TEST(PageUrl, OriginOfAnAddress) {
  struct Case {
    std::string url, origin;
  };
  // User info, path, query and fragment are dropped, while a port and an escape in the host are
  // kept. "local%68ost" therefore stays different from "localhost". An address without a host has
  // an empty origin.
  const std::vector<Case> cases = {
      {"https://App.Example.com/a/b?c#d", "https://app.example.com"},
      {"https://user:pw@app.example.com/", "https://app.example.com"},
      {"https://app.example.com:8443/x", "https://app.example.com:8443"},
      {"lumora://localhost/index.html", "lumora://localhost"},
      {"lumora://localhost:1/index.html", "lumora://localhost:1"},
      {"lumora://local%68ost/index.html", "lumora://local%68ost"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"HTTP://LocalHost/x", "http://localhost"},
      {"data:text/html,hi", ""},
      {"about:blank", ""},
      {"blob:https://app.example.com/0f1e", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace lumora
