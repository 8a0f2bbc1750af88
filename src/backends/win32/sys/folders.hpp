// Per-user known folders (SHGetKnownFolderPath). [any thread, never blocks]
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::platform::win32 {

// Roaming AppData: where per-user data and settings live (follows a roaming profile).
Result<std::filesystem::path> roaming_app_data();
// Local AppData: machine-bound data (per-user programs are installed under its Programs).
Result<std::filesystem::path> local_app_data();
// The user's Downloads folder.
Result<std::filesystem::path> downloads_folder();
// <roaming AppData>\<app_id>; an app_id that valid_app_id refuses fails with kInvalidAppId.
Result<std::filesystem::path> app_data_dir(std::string_view app_id);

}  // namespace lumora::platform::win32
