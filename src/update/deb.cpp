#include "update/deb.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/build_settings.hpp"
#include "sys/files.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace lumora::update::deb {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};

std::string errno_text(const char* what) { return std::string(what) + ": " + strerror(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Every path the helper refuses gets this one sentence, so a caller learns nothing from it about
// a path it could not reach itself: not whether it exists, nor its type, nor its owner.
constexpr std::string_view kNotTheUsersFile =
    "the package is not a regular file of the user who asked";

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A handle on `source` that opens nothing: O_PATH reaches no device driver and wakes no FIFO's
// writer, and O_NOFOLLOW takes a final link as itself. Root resolves the path with `owner`'s
// rights only (the user, its primary group, no supplementary groups), so a path the user cannot
// reach is not reached for them. Root's rights come back before it returns. The helper is one
// thread; the shell, when it runs as root, hands over a file of root's (owner 0): no switch.
Result<Fd> path_handle(const fs::path& source, unsigned owner) {
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  if (geteuid() != 0 || owner == 0) return Fd{open(source.c_str(), flags)};
  gid_t group = 65534;  // nogroup, for a user without an entry
  if (const passwd* entry = getpwuid(owner)) group = entry->pw_gid;
  const gid_t root_group = getegid();
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) {
    return std::unexpected(errno_text("cannot read root's groups"));
  }
  if (setgroups(0, nullptr) != 0 || setegid(group) != 0 || seteuid(owner) != 0) {
    const std::string why = errno_text("cannot take the rights of the user who asked");
    if (seteuid(0) != 0 || setegid(root_group) != 0 ||
        setgroups(groups.size(), groups.data()) != 0) {
      std::abort();  // half a user, half root: nothing may run on
    }
    return std::unexpected(why);
  }
  Fd handle{open(source.c_str(), flags)};
  if (seteuid(0) != 0 || setegid(root_group) != 0 || setgroups(groups.size(), groups.data()) != 0) {
    std::abort();
  }
  return handle;
}

// Copies `source` into `target` (created new), hashing what was copied. Only a regular file of
// `owner`'s that `owner` can reach, of at most a package's size, never through a final link; it
// is opened for reading only once it has been found to be one, through the handle it was checked
// by, so what was checked is what is read.
Result<std::string> copy_hashed(const fs::path& source, const fs::path& target, unsigned owner) {
  auto handle = path_handle(source, owner);
  if (!handle) return std::unexpected(handle.error());
  struct stat st {};
  if (handle->fd < 0 || fstat(handle->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    return std::unexpected(std::string(kNotTheUsersFile));
  }
  const std::string through = "/proc/self/fd/" + std::to_string(handle->fd);
  Fd in{open(through.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_text("cannot open the package"));
  Fd out{open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(errno_text(("cannot create " + target.string()).c_str()));
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot read the package"));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxPackageBytes) return std::unexpected("the package is too large");
    crypto_hash_sha256_update(&hash, reinterpret_cast<unsigned char*>(buffer),
                              static_cast<unsigned long long>(n));
    if (!write_all(out.fd, buffer, static_cast<std::size_t>(n))) {
      return std::unexpected(errno_text(("cannot write " + target.string()).c_str()));
    }
  }
  if (fsync(out.fd) != 0) return std::unexpected(errno_text("cannot flush the copy"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  return hex(digest, sizeof digest);
}

// The folder of root's copies: root's alone, and one run at a time in it (the lock, held until
// the returned handle closes), so whatever is in it when the lock is taken was left by a run that
// was killed, and goes first. Removal takes a link as itself, never what it points to.
Result<Fd> take_work_folder(const fs::path& work) {
  if (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(("cannot create " + work.string()).c_str()));
  }
  Fd dir{open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (dir.fd < 0 || fstat(dir.fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(work.string() + " is not a folder of this user's alone");
  }
  while (flock(dir.fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      return std::unexpected(errno_text(("cannot lock " + work.string()).c_str()));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return std::unexpected("cannot clear " + entry.path().string() + ": " + ec.message());
  }
  if (ec) return std::unexpected("cannot list " + work.string() + ": " + ec.message());
  return dir;
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::unexpected("cannot start " + argv[0] + ": " + strerror(spawned));
  }
  Outcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
    if (outcome.output.size() > 65536) outcome.output.erase(0, outcome.output.size() - 65536);
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::string last_line(const std::string& text) {
  const auto end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return {};
  const auto newline = text.find_last_of('\n', end);
  const auto start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end + 1 - start);
}

std::string debian_version(std::string version) {
  std::ranges::replace(version, '-', '~');
  return version;
}

Result<> check_newer(std::string_view version, std::string_view installed) {
  auto newer = run({"/usr/bin/dpkg", "--compare-versions", debian_version(std::string(version)),
                    "gt", std::string(installed)},
                   kEnv);
  bool ok = newer && newer->status == 0;
  // A version this packaging wrote (no '-' left) maps back exactly: no semantic version holds '~'.
  if (ok && installed.find('-') == std::string_view::npos) {
    std::string semantic(installed);
    std::ranges::replace(semantic, '~', '-');
    auto mine = parse_version(version);
    auto theirs = parse_version(semantic);
    if (mine && theirs) ok = compare(*mine, *theirs) > 0;
  }
  if (!ok)
    return std::unexpected("the package is not newer than the installed " + std::string(installed));
  return {};
}

fs::path work_folder() { return fs::path("/run") / (std::string(build::kPackageName) + "-update"); }

Result<> check_fields(const fs::path& file, std::string_view name, std::string_view version) {
  auto fields = run({"/usr/bin/dpkg-deb", "--field", file.string(), "Package", "Version"}, kEnv);
  if (!fields) return std::unexpected(fields.error());
  const std::string expected =
      "Package: " + std::string(name) + "\nVersion: " + debian_version(std::string(version)) + "\n";
  if (fields->status != 0 || fields->output != expected) {
    return std::unexpected("the package is not " + std::string(name) + " " + std::string(version));
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(digest, sizeof digest);
}

Result<> install_verified(const fs::path& source, std::string_view sha256, std::string_view minisig,
                          const PublicKey& key, std::string_view name, std::string_view version,
                          unsigned owner, const fs::path& work) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not start");
  auto lock = take_work_folder(work);
  if (!lock) return std::unexpected(lock.error());
  // mkdtemp makes the folder 0700 and ours (root's): nobody else can reach the copy.
  std::string pattern = (work / "run-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::unexpected(errno_text("cannot create a folder"));
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const fs::path copy = dir / "update.deb";
  auto hash = copy_hashed(source, copy, owner);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != sha256) return std::unexpected("the package changed after it was verified");
  {
    auto bytes = sys::read_file(copy);
    if (!bytes) return std::unexpected("cannot read " + copy.string());
    if (auto ok = verify(*bytes, minisig, key); !ok) {
      return std::unexpected("the package's signature is not valid: " + ok.error());
    }
  }
  if (auto ok = check_fields(copy, name, version); !ok) return ok;
  // A signed but older release (replayed through the helper) would be a downgrade.
  auto installed =
      run({"/usr/bin/dpkg-query", "--show", "--showformat=${Version}", std::string(name)}, kEnv);
  if (installed && installed->status == 0 && !installed->output.empty()) {
    if (auto newer = check_newer(version, installed->output); !newer) return newer;
  }

  std::vector<std::string> argv = {"/usr/bin/apt-get",
                                   "install",
                                   "--yes",
                                   "--quiet",
                                   "--no-install-recommends",
                                   "-o",
                                   "DPkg::Lock::Timeout=" + std::to_string(kLockWaitSeconds),
                                   "-o",
                                   "Dpkg::Options::=--force-confdef",
                                   "-o",
                                   "Dpkg::Options::=--force-confold",
                                   copy.string()};
  auto done = run(argv, kEnv);
  if (!done) return std::unexpected(done.error());
  if (done->status != 0) {
    const std::string why = last_line(done->output);
    return std::unexpected("apt-get ended with status " + std::to_string(done->status) +
                           (why.empty() ? "" : ": " + why));
  }
  return {};
}

}  // namespace lumora::update::deb
