// The page command bridge and the single-instance hand-off, as this backend uses them.
#pragma once

#include "backends/gtk/bridge_host.hpp"
#include "backends/gtk/single_instance.hpp"
