#include "config/csp.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace {

using namespace lumora::config;

TEST(Csp, PolicyForADomain) {
  EXPECT_EQ(content_security_policy("example.org"),
            "default-src 'self'; "
            "connect-src https://*.example.org http://localhost:* http://127.0.0.1:*; "
            "img-src 'self' data: https://*.example.org; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; "
            "frame-ancestors 'self'");
  EXPECT_EQ(configured_content_security_policy(),
            content_security_policy(lumora::build::kServiceDomain));
}

TEST(Csp, ParseAndFormatRoundTrip) {
  const std::string policy = content_security_policy("example.org");
  Csp csp = parse_csp(policy);
  ASSERT_EQ(csp.size(), 6u);
  EXPECT_EQ(csp[0].name, "default-src");
  EXPECT_EQ(csp[1].sources, (std::vector<std::string>{"https://*.example.org", "http://localhost:*",
                                                      "http://127.0.0.1:*"}));
  EXPECT_EQ(csp[4].name, "script-src");
  EXPECT_EQ(csp[5].name, "frame-ancestors");
  EXPECT_EQ(csp[5].sources, std::vector<std::string>{"'self'"});
  EXPECT_EQ(format_csp(csp), policy);
  // Loose spacing and empty directives normalise.
  EXPECT_EQ(format_csp(parse_csp("  a  x\ty ;; b ;")), "a x y; b");
  EXPECT_TRUE(parse_csp("").empty());
}

TEST(Csp, AddSourceAppendsOrAddsTheDirective) {
  Csp csp = parse_csp("default-src 'self'; style-src 'self'");
  add_csp_source(csp, "style-src", "'nonce-1'");
  add_csp_source(csp, "script-src", "'sha256-x'");
  EXPECT_EQ(format_csp(csp),
            "default-src 'self'; style-src 'self' 'nonce-1'; script-src 'sha256-x'");
}

}  // namespace
