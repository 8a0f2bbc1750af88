#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/files.hpp"

namespace lumora::sys {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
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

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              const std::filesystem::path& tmp,
                                              std::string_view bytes) {
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    // Without this a power cut after the rename can leave an empty target on ext4/xfs.
    if (::fdatasync(f.fd) != 0) return std::unexpected(errno_text(errno));
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  // Make the rename itself durable; a failure here cannot undo it, so it is not reported.
  auto dir = target.parent_path();
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::expected<void, std::string> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

void remove_file(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

bool create_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

}  // namespace lumora::sys
