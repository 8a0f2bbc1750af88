// Whole-file reads, durable replacement and the lock file on Windows. Names go to the wide (W)
// functions as UTF-16, never through the ANSI code page.
#include <windows.h>

#include <algorithm>
#include <thread>

#include "sys/files.hpp"
#include "sys/files_os.hpp"
#include "sys/utf16.hpp"

namespace lumora::sys {
namespace {

// The system's sentence for an error code, as UTF-8 without the trailing period and line break.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = utf8_of_utf16(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

std::string last_error_text() { return error_text(GetLastError()); }

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool close_checked() {
    HANDLE x = h;
    h = INVALID_HANDLE_VALUE;
    return CloseHandle(x) != 0;
  }
};

std::expected<void, std::string> write_all(HANDLE h, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr))
      return std::unexpected(last_error_text());
    done += n;
  }
  return {};
}

// A new file, never through an existing entry: CREATE_NEW fails on anything already there, a
// link included.
HANDLE create_new(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

bool exists_entry(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Clears the way for a new temporary file: whatever was left there goes, since its bytes were
// never part of the target. A read-only file goes too; a folder only when empty.
std::expected<void, std::string> clear_temporary(const std::filesystem::path& tmp) {
  const DWORD attributes = GetFileAttributesW(tmp.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (is_missing(code)) return {};
    return std::unexpected(error_text(code));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (RemoveDirectoryW(tmp.c_str())) return {};
    if (GetLastError() == ERROR_DIR_NOT_EMPTY)
      return std::unexpected(detail::folder_in_the_way(tmp));
    return std::unexpected(last_error_text());
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {  // a directory link: removing it leaves its target
    if (RemoveDirectoryW(tmp.c_str())) return {};
    return std::unexpected(last_error_text());
  }
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(tmp.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (DeleteFileW(tmp.c_str()) || is_missing(GetLastError())) return {};
  return std::unexpected(last_error_text());
}

}  // namespace

std::string detail::not_a_directory_text() { return error_text(ERROR_DIRECTORY); }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  Handle f{CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
  // Only a file on disk: a pipe or a device in its place would block or never end.
  if (GetFileType(f.h) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  std::string out;
  out.resize(static_cast<size_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 4096);  // the file may have grown
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(f.h, out.data() + got, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::expected<void, std::string> write_temporary(const std::filesystem::path& tmp,
                                                 std::string_view bytes) {
  if (auto cleared = clear_temporary(tmp); !cleared) return cleared;
  Handle f{create_new(tmp)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  auto written = write_all(f.h, bytes);
  // The bytes reach the disk before the rename can make them the target.
  if (written && !FlushFileBuffers(f.h)) written = std::unexpected(last_error_text());
  if (written && !f.close_checked()) written = std::unexpected(last_error_text());
  if (!written) {
    // Ours, created exclusively above: a partial file would only take room on a full disk.
    if (f.h != INVALID_HANDLE_VALUE) f.close_checked();
    DeleteFileW(tmp.c_str());
  }
  return written;
}

std::expected<void, std::string> detail::rename_only(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& target) {
  // Write-through: the call returns once the rename itself is on disk.
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error_text());
  return {};
}

void detail::flush_folder(const std::filesystem::path&) {}  // each rename was written through

std::expected<void, std::string> rename_into_place(const std::filesystem::path& tmp,
                                                   const std::filesystem::path& target) {
  return detail::rename_only(tmp, target);
}

std::expected<bool, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  Handle f{create_new(path)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || exists_entry(path))
      return false;
    return std::unexpected(error_text(code));
  }
  auto written = write_all(f.h, bytes);
  if (written && !FlushFileBuffers(f.h)) written = std::unexpected(last_error_text());
  if (written && !f.close_checked()) written = std::unexpected(last_error_text());
  if (!written) {
    if (f.h != INVALID_HANDLE_VALUE) f.close_checked();
    DeleteFileW(path.c_str());  // ours: created exclusively above
    return std::unexpected(written.error());
  }
  return true;
}

void remove_file(const std::filesystem::path& path) noexcept { DeleteFileW(path.c_str()); }

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str()) || is_missing(GetLastError())) return {};
  return std::unexpected(last_error_text());
}

bool create_exclusive(const std::filesystem::path& path) {
  HANDLE h = create_new(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

void FileLock::reset() noexcept {
  if (handle_ >= 0) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
  }
  handle_ = -1;
}

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path,
                                               std::chrono::milliseconds patience) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // A byte-range lock needs no write access: a read-only lock file still serves.
  if (h == INVALID_HANDLE_VALUE)
    h = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileLock{};
  FileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h);
  // LockFileEx has no time-out: try, then sleep a little longer each round, up to `patience`.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return lock;
    const DWORD code = GetLastError();
    // A file system without byte-range locks: nothing to wait for.
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return FileLock{};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(error_text(ERROR_LOCK_VIOLATION));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

unsigned current_process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }

}  // namespace lumora::sys
