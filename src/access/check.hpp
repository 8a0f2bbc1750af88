// The per-call access check, run before any command body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "access/manifest.hpp"
#include "platform/platform.hpp"

namespace lumora::access {

// Whether the address is a page of the local page origin: exactly lumora://localhost, the host
// byte for byte (no other case, no escape), no port and no user info. The local origin serves no
// other form, so no look-alike is counted local.
bool is_local_page(std::string_view url);

// Whether the address matches the remote pattern (its scheme, a host strictly below its domain).
bool matches_remote(const RemotePattern& pattern, std::string_view url);

// The caller is judged by its own frame's address (a subframe by the subframe's address) and by
// its window's label. Refusal: "Command <name> not allowed by ACL".
std::expected<void, std::string> check_access(const Manifest& manifest, std::string_view command,
                                              const platform::Caller& caller);
std::expected<void, std::string> check_access(std::string_view command,
                                              const platform::Caller& caller);

// Whether a grant gives the platform permission `permission` (e.g. kWindowDragPermission) to the
// caller's window and page, matched the same way as a command's grant.
bool has_permission(const Manifest& manifest, std::string_view permission,
                    const platform::Caller& caller);

}  // namespace lumora::access
