// Inside sys only: what files.cpp (the part every system shares) asks of the per-OS file.
#pragma once

#include <filesystem>
#include <string>

namespace lumora::sys::detail {

// The system's sentence for "this is not a folder".
std::string not_a_directory_text();

// The sentence for a folder with files in it standing where a temporary file goes.
std::string folder_in_the_way(const std::filesystem::path& tmp);

}  // namespace lumora::sys::detail
