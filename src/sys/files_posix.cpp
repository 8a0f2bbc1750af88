#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "sys/files.hpp"
#include "sys/files_os.hpp"

namespace lumora::sys {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting the error that a deferred write may only show here.
  bool close_checked() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0;
  }
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Clears the way for a new temporary file: whatever a crash, another program or a person left
// there goes, since its bytes were never part of the target. A folder goes only when empty.
std::expected<void, std::string> clear_temporary(const std::filesystem::path& tmp) {
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return {};
  const int unlink_err = errno;
  if (unlink_err == EISDIR || unlink_err == EPERM) {
    if (::rmdir(tmp.c_str()) == 0) return {};
    if (errno == ENOTEMPTY || errno == EEXIST)
      return std::unexpected(detail::folder_in_the_way(tmp));
    if (errno != ENOTDIR) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(unlink_err));
}

}  // namespace

std::string detail::not_a_directory_text() { return errno_text(ENOTDIR); }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. It changes
  // nothing for the regular files that are actually read.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 4096);  // the file may have grown
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::expected<void, std::string> write_temporary(const std::filesystem::path& tmp,
                                                 std::string_view bytes) {
  if (auto cleared = clear_temporary(tmp); !cleared) return cleared;
  // Exclusive and without following links: a link planted at the temporary name between the
  // removal and here makes the write fail instead of going to the link's target.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  auto written = write_all(f.fd, bytes);
  // Without this a power cut after the rename can leave an empty target on ext4/xfs.
  if (written && ::fdatasync(f.fd) != 0) written = std::unexpected(errno_text(errno));
  if (written && !f.close_checked()) written = std::unexpected(errno_text(errno));
  // Ours, created exclusively above: a partial file would only take room on a full disk.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::expected<void, std::string> detail::rename_only(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Makes the renames into `dir` durable; a failure here cannot undo them, so it is not reported.
void detail::flush_folder(const std::filesystem::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

std::expected<void, std::string> rename_into_place(const std::filesystem::path& tmp,
                                                   const std::filesystem::path& target) {
  if (auto r = detail::rename_only(tmp, target); !r) return r;
  detail::flush_folder(target.parent_path());
  return {};
}

std::expected<bool, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(errno_text(errno));
  }
  auto written = write_all(f.fd, bytes);
  if (written && ::fdatasync(f.fd) != 0) written = std::unexpected(errno_text(errno));
  if (written && !f.close_checked()) written = std::unexpected(errno_text(errno));
  if (!written) {
    ::unlink(path.c_str());  // ours: created exclusively above
    return std::unexpected(written.error());
  }
  return true;
}

void remove_file(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno_text(errno));
}

bool create_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void FileLock::reset() noexcept {
  if (handle_ >= 0) ::close(handle_);  // closing the last descriptor releases the flock
  handle_ = -1;
}

std::expected<FileLock, std::string> lock_file(const std::filesystem::path& path,
                                               std::chrono::milliseconds patience) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  // flock needs no write access: an existing lock file that is read-only, or on a read-only
  // folder, still serves.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return FileLock{};
  FileLock lock;
  lock.handle_ = fd;
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return lock;
  // A file system without flock: nothing to wait for.
  if (errno != EWOULDBLOCK) return FileLock{};

  // Wait in the kernel's queue rather than by polling, which a busy holder can starve for ever.
  // flock has no timeout, so a helper thread waits on a duplicate of the descriptor (the lock
  // belongs to the open file, shared by both). If we give up first, the helper's close after it
  // finally gets the lock is the last one, which releases it.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, locked = false;
  };
  const int helper_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (helper_fd < 0) return std::unexpected(errno_text(errno));
  auto wait = std::make_shared<Wait>();
  std::thread([wait, helper_fd] {
    int got;
    while ((got = ::flock(helper_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    ::close(helper_fd);
    std::lock_guard hold(wait->m);
    wait->done = true;
    wait->locked = got == 0;
    wait->cv.notify_one();
  }).detach();
  std::unique_lock hold(wait->m);
  if (!wait->cv.wait_for(hold, patience, [&] { return wait->done; }))
    return std::unexpected(errno_text(EWOULDBLOCK));  // `lock` closes our descriptor
  if (!wait->locked) return FileLock{};
  return lock;
}

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

}  // namespace lumora::sys
