#include <gtest/gtest.h>

#include "update/http.hpp"

namespace lumora::update {
namespace {

// Refused before any connection is made: the updater speaks https only.
TEST(HttpsGet, RefusesAddressesThatAreNotHttps) {
  for (const char* address : {"http://releases.lumora.app/desktop/latest.json",
                              "ftp://releases.lumora.app/latest.json", "file:///etc/passwd",
                              "HTTP://releases.lumora.app/", "releases.lumora.app/latest.json",
                              "", "https://"}) {
    auto r = https_get(address, FetchLimits{});
    ASSERT_FALSE(r) << address;
    EXPECT_TRUE(r.error().starts_with("not an https address") ||
                r.error().starts_with("not a valid address"))
        << address << ": " << r.error();
  }
}

}  // namespace
}  // namespace lumora::update
