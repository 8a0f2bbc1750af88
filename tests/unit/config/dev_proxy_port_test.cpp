// The dev build's proxy port: the build's own unless LUMORA_DEV_PROXY_PORT names a usable one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/dev_proxy_port.hpp"

namespace {

TEST(DevProxyPort, EnvironmentOverridesOnlyWithAPort) {
  const int built = lumora::build::kDevProxyPort;
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  };
  // Usable values run from 1 to 65535. A leading space is accepted, but a trailing character
  // rejects the whole value, and a number too large for an int falls back to the built port.
  const Case cases[] = {
      {nullptr, built}, {"", built},  {"21481", 21481}, {"1", 1},
      {"65535", 65535}, {"0", built}, {"65536", built}, {"-5", built},
      {"80x", built},   {" 80", 80},  {"abc", built},   {"99999999999999999999", built},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_EQ(setenv("LUMORA_DEV_PROXY_PORT", c.value, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("LUMORA_DEV_PROXY_PORT"), 0);
    }
    EXPECT_EQ(lumora::build::dev_proxy_port(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last case must not remain for later
  // tests.
  unsetenv("LUMORA_DEV_PROXY_PORT");
}

}  // namespace
