/*
 * Runs a table of strings through the check that decides what may be handed to the system's
 * default handler, then confirms that the opener itself refuses a file address.
 */
#include <gtest/gtest.h>

#include "backends/win32/sys/opener.hpp"

namespace lumora::platform::win32 {
namespace {

TEST(Win32Opener, HandsOverOnlyAddressesOfTheExternalSchemes) {
  struct Case {
    std::string_view url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", true},
      {"HTTP://example.org", true},
      {"mailto:office@church.example", true},
      {"tel:+233201234567", true},
      {"sms:+233201234567", true},
      {"whatsapp://send?text=hi", true},
      // Things ShellExecute would run, show or resolve locally.
      {"C:\\Windows\\System32\\calc.exe", false},
      {"calc.exe", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"\\\\server\\share\\x.exe", false},
      {"shell:startup", false},
      {"ms-settings:", false},
      {"javascript:alert(1)", false},
      {"search-ms:query=x", false},
      {"http:calc.exe", false},
      {"https:///C:/x", false},
      {"https://\\\\server", false},
      {"https://example.org/\r\nx", false},
      {std::string_view("https://example.org/\0x", 22), false},
      {"", false},
      {"https", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_url(c.url), c.openable) << c.url;
  EXPECT_FALSE(open_with_default_handler("file:///C:/Windows/notepad.exe"));
}

}  // namespace
}  // namespace lumora::platform::win32
