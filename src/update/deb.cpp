#include "update/deb.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/files.hpp"
#include "update/updater.hpp"

namespace lumora::update::deb {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};

std::string errno_text(const char* what) { return std::string(what) + ": " + strerror(errno); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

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

// Copies `source` into `target` (created new), hashing what was copied. Only a regular file of
// `owner`'s, of at most a package's size, and never through a final symbolic link.
Result<std::string> copy_hashed(const fs::path& source, const fs::path& target, unsigned owner) {
  Fd in{open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno_text(("cannot open " + source.string()).c_str()));
  struct stat st {};
  if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(source.string() + " is not a regular file");
  }
  if (st.st_uid != owner) {
    return std::unexpected(source.string() + " does not belong to the user who asked");
  }
  Fd out{open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(errno_text(("cannot create " + target.string()).c_str()));
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(("cannot read " + source.string()).c_str()));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxPackageBytes) return std::unexpected(source.string() + " is too large");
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
  if (auto dash = version.find('-'); dash != std::string::npos) version[dash] = '~';
  return version;
}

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
                          unsigned owner) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not start");
  // mkdtemp makes the folder 0700 and ours (root's): nobody else can reach the copy.
  std::string pattern = "/tmp/lumora-update-XXXXXX";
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
    auto newer = run({"/usr/bin/dpkg", "--compare-versions", debian_version(std::string(version)),
                      "gt", installed->output},
                     kEnv);
    if (!newer || newer->status != 0) {
      return std::unexpected("the package is not newer than the installed " + installed->output);
    }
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
