// Whole-file reads and durable replacement. One implementation file per operating system.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::sys {

// The whole file, or nullopt when it cannot be opened or read. Only a regular file is read: a FIFO,
// device or directory in its place reads as nullopt at once, without waiting for a writer.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh `tmp`, flushes it to stable storage, renames it over `target` and
// flushes the directory, so the target holds either the old or the new bytes after a crash or
// power cut. Whatever was left at `tmp` (a file of any kind, a link, an empty folder) is removed
// first and the new file is created exclusively, so the bytes never go through a link or into a
// file someone else holds open. On failure returns a sentence (mostly the operating system's error
// text); the target is untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& tmp,
                                              std::string_view bytes);

// One file of replace_files.
struct Replacement {
  std::filesystem::path target, tmp;
  std::string_view bytes;
};

// replace_file for several files at once, each as safe as alone, for less than the sum: every
// temporary is written and flushed first, then the renames are made, then each folder is flushed
// once. A file is replaced only when it and every file before it have been written and renamed:
// after the first failure the rest are left as they were, their temporaries removed, and given
// that failure's sentence. One result per file, in order.
std::vector<std::expected<void, std::string>> replace_files(std::span<const Replacement> files);

// replace_file in two steps, for callers that stage several files before renaming any of them.
std::expected<void, std::string> write_temporary(const std::filesystem::path& tmp,
                                                 std::string_view bytes);
std::expected<void, std::string> rename_into_place(const std::filesystem::path& tmp,
                                                   const std::filesystem::path& target);

// Writes `bytes` to a new file at `path`, flushed; false when something already exists there (it is
// left alone). A partial file from a failed write is removed.
std::expected<bool, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// Creates `dir` and its missing parents; an existing directory is no error.
std::expected<void, std::string> create_directories(const std::filesystem::path& dir);

// Deletes a file; every failure, a missing file included, is ignored.
void remove_file(const std::filesystem::path& path) noexcept;

// Deletes a file; a missing file is no error, any other failure returns the operating system's
// error text.
std::expected<void, std::string> delete_file(const std::filesystem::path& path);

// Creates `path` only if nothing exists there (never follows or replaces an entry).
// true when this call created it.
bool create_exclusive(const std::filesystem::path& path);

// An advisory lock between processes, held on an open lock file until the object is destroyed or
// reset. Empty when no lock is held.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { reset(); }

  explicit operator bool() const { return handle_ >= 0; }
  void reset() noexcept;

 private:
  friend std::expected<FileLock, std::string> lock_file(const std::filesystem::path&,
                                                        std::chrono::milliseconds);
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

// Takes the lock on `path` (created when missing), waiting at most `patience` for another process
// to release it. When the lock file can neither be created nor opened (a read-only folder, where
// nothing can be written anyway) the result is an empty lock; an error only when the wait runs out.
std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path,
                                               std::chrono::milliseconds patience);

// The id of this process.
unsigned current_process_id();

}  // namespace lumora::sys
