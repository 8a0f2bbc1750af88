#include "core/json.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(CanonicalJson, RoundTripsToCanonicalText) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"({"sig":"s","expires_at":"e","business_id":"b"})",
       R"({"business_id":"b","expires_at":"e","sig":"s"})"},
      {R"( { "b" : [ 1 , {"z":null,"a":true} ] , "a" : false } )",
       R"({"a":false,"b":[1,{"a":true,"z":null}]})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.4e9", "1.4e+09"},
      {"3.0", "3.0"},
      {"0.1", "0.1"},
      {R"("tab\t quote\" back\\ ctl\u0001 é")", R"("tab\t quote\" back\\ ctl\u0001 é")"},
      {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},  // byte order: é (0xC3) sorts last
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(to_canonical(*v), c.canonical) << c.input;
    auto again = parse_json(to_canonical(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(to_canonical(*again), c.canonical) << "stable: " << c.input;
  }
}

TEST(CanonicalJson, RejectsAnythingButOneValue) {
  for (const char* bad : {"", "   ", "{", "[1,]", "1 2", "{\"a\":1} x", "\"\xff\"", "nul",
                          "{\"a\":1,}", "// c\n1"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumora
