// The page command bridge and the single-instance hand-off, as this backend uses them.
#pragma once

#include "platform/gtk/bridge_host.hpp"
#include "platform/gtk/single_instance.hpp"
