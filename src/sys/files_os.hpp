// Inside sys only: what files.cpp (the part every system shares) asks of the per-OS file.
#pragma once

#include <filesystem>
#include <expected>
#include <string>

namespace lumora::sys::detail {

// The system's sentence for "this is not a folder".
std::string not_a_directory_text();

// The sentence for a folder with files in it standing where a temporary file goes.
std::string folder_in_the_way(const std::filesystem::path& tmp);

// The rename of rename_into_place alone, and the flush of the folder that makes renames into it
// last (nothing to do where the rename itself is written through).
std::expected<void, std::string> rename_only(const std::filesystem::path& tmp,
                                             const std::filesystem::path& target);
void flush_folder(const std::filesystem::path& dir);

}  // namespace lumora::sys::detail
