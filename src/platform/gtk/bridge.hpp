// The page command bridge and the single-instance hand-off, as this backend uses them. Until
// their real implementations are in the tree the build falls back to stand-ins.
#pragma once

#ifdef LUMORA_GTK_BRIDGE_STANDIN
#include "platform/gtk/standins.hpp"
#else
#include "platform/gtk/bridge_host.hpp"
#endif

#ifdef LUMORA_GTK_SINGLE_INSTANCE_STANDIN
#include "platform/gtk/standins_single.hpp"
#else
#include "platform/gtk/single_instance.hpp"
#endif
