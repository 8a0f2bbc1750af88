// Installing a verified .deb: the package tool, non-interactively, as root directly or through
// pkexec (the desktop's own password prompt) for anybody else.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "update/updater.hpp"

extern char** environ;

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together, the last 64 KiB
};

// Runs `argv` (an absolute program path first) with `env`, collecting what it prints.
Result<Outcome> run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + strerror(errno));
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

// Debian spells a pre-release with '~' so that it sorts before the release.
std::string debian_version(std::string version) {
  if (auto dash = version.find('-'); dash != std::string::npos) version[dash] = '~';
  return version;
}

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};

}  // namespace

Result<> install_package(const Release& release, const std::string& bytes,
                         const std::string& package_name) {
  // A private folder of our own, so nobody can swap the file between the check and the install.
  std::string pattern = (fs::temp_directory_path() / "lumora-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    return std::unexpected(std::string("cannot create a temporary folder: ") + strerror(errno));
  }
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const fs::path file = dir / "update.deb";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected("cannot write the package to " + file.string());
  }
  // The root-run package tool reads the file; the folder must let it in.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // A genuine package of another version or product (an old release replayed) is refused.
  auto fields = run({"/usr/bin/dpkg-deb", "--field", file.string(), "Package", "Version"}, kEnv);
  if (!fields) return std::unexpected(fields.error());
  const std::string expected =
      "Package: " + package_name + "\nVersion: " + debian_version(release.version) + "\n";
  if (fields->status != 0 || fields->output != expected) {
    return std::unexpected("the package is not " + package_name + " " + release.version);
  }

  std::vector<std::string> argv;
  if (geteuid() != 0) argv = {"/usr/bin/pkexec", "/usr/bin/env", kEnv[1]};
  for (const char* a :
       {"/usr/bin/apt-get", "install", "--yes", "--quiet", "--no-install-recommends", "-o",
        "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"}) {
    argv.emplace_back(a);
  }
  argv.push_back(file.string());
  auto installed = run(argv, kEnv);
  if (!installed) return std::unexpected(installed.error());
  if (installed->status != 0) {
    std::string why = last_line(installed->output);
    return std::unexpected(argv[0] + " ended with status " + std::to_string(installed->status) +
                           (why.empty() ? "" : ": " + why));
  }
  return {};
}

}  // namespace lumora::update
