// Stand-in for the single-instance hand-off while single_instance is not in the tree.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace lumora::platform::gtk {
enum class InstanceRole { Primary, Secondary };
Result<InstanceRole> claim_single_instance(const std::string& app_id,
                                           std::function<void()> on_activate);
}  // namespace lumora::platform::gtk
