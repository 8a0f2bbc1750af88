// Ids in the resource script (lumora.rc), shared with the code that loads them.
#pragma once

namespace lumora::platform::win32 {

// The application icon group (the shell shows the lowest id as the program's icon; 32512 is
// IDI_APPLICATION's number, so LoadIcon(instance, IDI_APPLICATION) finds it as well).
inline constexpr int kAppIconId = 32512;

}  // namespace lumora::platform::win32
