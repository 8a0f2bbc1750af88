// Whole-file reads and durable replacement. One implementation file per operating system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::sys {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `tmp` (created or truncated), flushes it to stable storage, renames it over
// `target` and flushes the directory, so the target holds either the old or the new bytes after a
// crash or power cut. On failure returns the operating system's error text; the target is untouched
// and a left-over `tmp` is simply overwritten by the next write.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& tmp,
                                              std::string_view bytes);

// Creates `dir` and its missing parents; an existing directory is no error.
std::expected<void, std::string> create_directories(const std::filesystem::path& dir);

// Deletes a file; every failure, a missing file included, is ignored.
void remove_file(const std::filesystem::path& path) noexcept;

// Creates `path` only if nothing exists there (never follows or replaces an entry).
// true when this call created it.
bool create_exclusive(const std::filesystem::path& path);

// The id of this process.
unsigned current_process_id();

}  // namespace lumora::sys
