#include "sys/path.hpp"

#include <exception>

namespace lumora::sys {

// std::filesystem converts char8_t text to the native form: a plain copy on POSIX, UTF-8 to
// UTF-16 on Windows. The conversion throws on text it cannot convert; the core wants no throw.
std::filesystem::path path_from_utf8(std::string_view utf8) {
  try {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  } catch (const std::exception&) {
    return {};
  }
}

std::string utf8_of(const std::filesystem::path& path) {
  try {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace lumora::sys
