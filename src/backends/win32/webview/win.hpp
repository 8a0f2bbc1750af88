// windows.h for this backend: its MessageBox macro would rename the platform's MessageBox type
// in every file that sees both.
#pragma once

#include <windows.h>
#undef MessageBox
