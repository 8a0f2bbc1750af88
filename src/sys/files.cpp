// The part of sys/files.hpp that is the same on every system; files_posix.cpp and
// files_win32.cpp hold the rest.
#include "sys/files.hpp"

#include "sys/files_os.hpp"
#include "sys/path.hpp"

namespace lumora::sys {

std::string detail::folder_in_the_way(const std::filesystem::path& tmp) {
  return utf8_of(tmp.filename()) +
         " is a folder with files in it, so the file could not be saved. Move that folder away "
         "and try again.";
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& tmp,
                                              std::string_view bytes) {
  if (auto w = write_temporary(tmp, bytes); !w) return w;
  return rename_into_place(tmp, target);
}

std::expected<void, std::string> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(detail::not_a_directory_text());
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace lumora::sys
