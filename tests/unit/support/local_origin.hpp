// Addresses on this build's local page origin (lumora://localhost; on Windows
// http://lumora.localhost), so the same tests hold on every system.
#pragma once

#include <string>
#include <string_view>

#include "config/build_settings.hpp"

namespace lumora::test {

// The origin followed by `rest` (a path, or a port or suffix that makes another origin).
inline std::string local_url(std::string_view rest = "") {
  return std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost) +
         std::string(rest);
}

// The two origins the boundary tests use most: the local pages' and the hosted service's.
inline const std::string kLocal = local_url();
inline const std::string kService = "https://app." + std::string(build::kServiceDomain);

}  // namespace lumora::test
