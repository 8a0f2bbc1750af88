/*
 * Supplies do-nothing bridge and single-instance functions, each group only when its macro is
 * defined; every claim then reports Primary.
 */
#include "platform/gtk/bridge.hpp"

namespace lumora::platform::gtk {

#ifdef LUMORA_GTK_BRIDGE_STANDIN
void setup_bridge(WebKitWebContext*) {}
void attach_bridge(WebKitWebView*, std::string, const CommandHandler*) {}
#endif

#ifdef LUMORA_GTK_SINGLE_INSTANCE_STANDIN
Result<InstanceRole> claim_single_instance(const std::string&, std::function<void()>) {
  return InstanceRole::Primary;
}
#endif

}  // namespace lumora::platform::gtk
