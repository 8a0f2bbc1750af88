// The capability manifest: which windows and pages may call which shell command. Fixed at build
// time; nothing is granted at run time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::access {

// The shell's own commands, in the order of the command table.
inline constexpr std::string_view kShellCommands[] = {
    "desktop_install_info", "offline_add",          "offline_clear_pass", "offline_open",
    "offline_queue",        "offline_remove",       "offline_save_pass",  "offline_snapshot",
    "offline_status",       "screens_close_output", "screens_list",       "screens_open_output",
    "screens_outputs",
};

// Platform permissions that cover the window gestures of drag regions; the backend asks for them.
inline constexpr std::string_view kWindowDragPermission = "platform:allow-start-dragging";
inline constexpr std::string_view kToggleMaximizePermission = "platform:allow-toggle-maximize";

struct Permission {
  std::string id;  // "allow-offline-add", "deny-offline-add", or a platform permission
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// https pages on any subdomain (at any depth, never the bare domain) of `domain`, any path.
struct RemotePattern {
  std::string scheme;
  std::string domain;
};

struct Grant {
  std::string name;                  // for people reading the manifest; the check ignores it
  std::vector<std::string> windows;  // window labels, matched exactly
  bool local_pages = false;          // pages served at the local page origin
  std::vector<RemotePattern> remote;
  std::vector<std::string> permissions;  // ids of permissions
};

struct Manifest {
  std::vector<Permission> permissions;
  std::vector<Grant> grants;
  const Permission* find_permission(std::string_view id) const;
};

// "allow-" or "deny-" followed by the command name with its underscores as hyphens.
std::string permission_id(std::string_view prefix, std::string_view command);

const Manifest& capability_manifest();

}  // namespace lumora::access
