/*
 * Builds the capability manifest and looks up permissions in it. The permissions are declared
 * first, and the local and service grants then refer to them by id. Both sides spell command ids
 * through permission_id, so a grant's id finds its declaration.
 */
#include "access/manifest.hpp"

#include "config/build_settings.hpp"
#include "platform/platform.hpp"

namespace lumora::access {
namespace {

// Platform page-side services the grants carry. The shell's own bridge offers no command under
// them, so they allow no shell command; they are kept so the grants read as designed.
constexpr std::string_view kPlatformDefault = "platform:default";
constexpr std::string_view kWindowDrag = kWindowDragPermission;
constexpr std::string_view kToggleMaximize = kToggleMaximizePermission;

constexpr std::string_view kLocalCommands[] = {
    "desktop_install_info", "offline_add", "offline_queue", "offline_snapshot", "offline_status",
};

constexpr std::string_view kServiceCommands[] = {
    "offline_clear_pass",  "offline_open",    "offline_queue",        "offline_remove",
    "offline_save_pass",   "offline_status",  "screens_close_output", "screens_list",
    "screens_open_output", "screens_outputs",
};

// Makes allow ids only; the grants below carry no deny id.
std::vector<std::string> allow_ids(std::span<const std::string_view> commands) {
  std::vector<std::string> ids;
  for (auto c : commands) ids.push_back(permission_id("allow-", c));
  return ids;
}

Manifest build_manifest() {
  Manifest m;
  for (auto id : {kPlatformDefault, kWindowDrag, kToggleMaximize})
    m.permissions.push_back({std::string(id), {}, {}});
  for (auto c : kShellCommands) {
    m.permissions.push_back({permission_id("allow-", c), {std::string(c)}, {}});
    m.permissions.push_back({permission_id("deny-", c), {}, {std::string(c)}});
  }

  Grant local{"local", {std::string(platform::kMainWindowLabel)}, true, {}, {}};
  local.permissions = {std::string(kPlatformDefault), std::string(kWindowDrag),
                       std::string(kToggleMaximize)};
  for (auto& id : allow_ids(kLocalCommands)) local.permissions.push_back(id);

  // Local pages are true here too, so a local page in the main window gets these commands besides
  // those of the local grant. A remote page needs https and a host below the service domain.
  Grant service{"service",
                {std::string(platform::kMainWindowLabel)},
                true,
                {{"https", std::string(build::kServiceDomain)}},
                {}};
  service.permissions = {std::string(kWindowDrag), std::string(kToggleMaximize)};
  for (auto& id : allow_ids(kServiceCommands)) service.permissions.push_back(id);

  m.grants = {std::move(local), std::move(service)};
  return m;
}

}  // namespace

// The pointer leads into the permissions vector and holds while that is unchanged; an unknown id
// gives null.
const Permission* Manifest::find_permission(std::string_view id) const {
  for (const auto& p : permissions)
    if (p.id == id) return &p;
  return nullptr;
}

// Underscores change in the command, not in the prefix: allow- and offline_add give
// allow-offline-add.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

const Manifest& capability_manifest() {
  // Built on the first call and constant afterwards, so references and found permissions stay
  // valid while the program runs.
  static const Manifest manifest = build_manifest();
  return manifest;
}

}  // namespace lumora::access
