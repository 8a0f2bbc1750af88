// The part of sys/files.hpp that is the same on every system; files_posix.cpp and
// files_win32.cpp hold the rest.
#include "sys/files.hpp"

#include <algorithm>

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

std::vector<std::expected<void, std::string>> replace_files(std::span<const Replacement> files) {
  std::vector<std::expected<void, std::string>> out(files.size());
  std::size_t written = 0;
  for (; written < files.size(); ++written) {
    out[written] = write_temporary(files[written].tmp, files[written].bytes);
    if (!out[written]) break;
  }
  std::size_t renamed = 0;
  for (; renamed < written; ++renamed) {
    out[renamed] = detail::rename_only(files[renamed].tmp, files[renamed].target);
    if (!out[renamed]) break;
  }
  // After the first file not replaced the rest keep their old bytes: their temporaries go (they
  // never became anything) and each carries its own failure, or else that first one's.
  for (std::size_t i = renamed; i < written; ++i) remove_file(files[i].tmp);
  if (renamed < files.size()) {
    const std::string why = out[renamed].error();
    for (std::size_t i = renamed + 1; i < files.size(); ++i)
      if (out[i]) out[i] = std::unexpected(why);  // written, or never tried
  }
  std::vector<std::filesystem::path> flushed;
  for (std::size_t i = 0; i < renamed; ++i) {
    auto dir = files[i].target.parent_path();
    if (std::ranges::find(flushed, dir) != flushed.end()) continue;
    detail::flush_folder(dir);
    flushed.push_back(std::move(dir));
  }
  return out;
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
