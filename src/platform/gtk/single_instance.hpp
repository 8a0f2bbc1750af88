// One running shell per user: the first launch owns a per-user socket; a later launch asks it
// to activate and then leaves. Works without a session bus.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {

enum class InstanceRole { Primary, Secondary };

// Primary: this process now owns the app; on_activate runs on the UI thread (GLib main context)
// for each later launch. Secondary: a running instance was told to activate; the caller should
// exit(0). An error when another instance holds the app but does not answer, or when the
// per-user runtime directory cannot be used safely.
Result<InstanceRole> claim_single_instance(const std::string& app_id,
                                           std::function<void()> on_activate);

// UI thread. Stops serving later launches and drops the claim, so that a program started next
// becomes the primary instance. Returns false when this process held no claim.
bool release_single_instance();

}  // namespace lumora::platform::gtk
