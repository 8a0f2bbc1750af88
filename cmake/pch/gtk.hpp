// Precompiled for the GTK backend (LUMORA_PCH): the core set plus GTK and WebKitGTK, which
// nearly every source of the backend includes.
#pragma once
#include "core.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
