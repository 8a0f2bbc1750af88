// One running shell per user: the first launch owns a per-user socket; a later launch asks it
// to activate, handing over its launch token, and then leaves. Works without a session bus.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {

enum class InstanceRole { Primary, Secondary };

// Primary: this process now owns the app; on_activate runs on the UI thread (GLib main context)
// for each later launch, with that launch's token (empty: it had none). Secondary: a running
// instance was told to activate, with `launch_token` when it is one (launch_token_ok); the
// caller should exit(0). An error when another instance holds the app but does not answer, or
// when the per-user runtime directory cannot be used safely.
Result<InstanceRole> claim_single_instance(
    const std::string& app_id, std::function<void(const std::string& launch_token)> on_activate,
    const std::string& launch_token = {});

// The token this process was launched with: DESKTOP_STARTUP_ID (X11 startup notification; it
// carries the launching click's time), else XDG_ACTIVATION_TOKEN (Wayland); empty when neither
// is set or it is not a token (launch_token_ok).
std::string launch_token_from_environment();

// 1 to 255 bytes, none a control character: what launchers hand out (GNOME Shell's carry the
// application's name, spaces and all), and what fits the request line.
bool launch_token_ok(std::string_view token);

// UI thread. Stops serving later launches and drops the claim, so that a program started next
// becomes the primary instance. Returns false when this process held no claim.
bool release_single_instance();

}  // namespace lumora::platform::gtk
