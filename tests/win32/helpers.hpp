// The test program doubles as the second process some tests need: `win32_pieces_test --helper
// <what> <args...>` runs one helper and exits with its status.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lumora::testing {

int run_helper(const std::vector<std::wstring>& args);

// A helper process of this program; its handle, or null.
HANDLE start_helper(const std::vector<std::wstring>& args);

// The helper's exit status, or -1 when it did not end within `ms`.
int wait_helper(HANDLE process, DWORD ms);

// Waits up to `ms` for `path` to exist.
bool wait_for_file(const std::filesystem::path& path, DWORD ms);

// A fresh folder of this test's own under the temporary folder.
std::filesystem::path fresh_folder(const std::string& name);

}  // namespace lumora::testing
