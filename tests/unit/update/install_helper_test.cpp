// The root helper as pkexec runs it for a user: what it opens before it has checked a path, and
// what the user's terminal can do to a run. Traced with strace; needs root, as pkexec gives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "update/deb.hpp"

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kUser = 65534;  // nobody: the user who asked
constexpr const char* kRefused = "the package is not a regular file of the user who asked\n";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Exit {
  int status = -1;
  std::string output;
};

class InstallHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root (pkexec's); so must its test";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    std::string pattern = (fs::temp_directory_path() / "lumora-helper-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);  // the user passes
    home_ = dir_ / "home";
    fs::create_directory(home_);
    ASSERT_EQ(chown(home_.c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    std::error_code ec;
    fs::remove(trace_, ec);
    fs::remove(output_, ec);
  }

  // A file of the user's in their folder.
  fs::path users_file(const std::string& name, const std::string& bytes) {
    const fs::path file = home_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(chown(file.c_str(), kUser, kUser), 0);
    return file;
  }

  // Starts the helper under strace as pkexec does for the user, its output to a file; the trace
  // (opens and user switches) to trace_. Every read it makes waits `read_delay_us`. As a shell's
  // job, the helper leads a process group of its own and is the process returned (strace -DD);
  // otherwise strace is, and the helper its child.
  pid_t start(const fs::path& package, const std::string& sha, int read_delay_us = 0,
              bool as_job = false) {
    std::vector<std::string> argv = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     trace_.string(),
                                     "-e",
                                     "trace=open,openat,openat2,setresuid,read"};
    if (as_job) argv.insert(argv.begin() + 1, "-DD");  // the tracer in a group of its own
    if (read_delay_us > 0) {
      argv.insert(argv.end(), {"-e", "inject=read:delay_exit=" + std::to_string(read_delay_us)});
    }
    argv.insert(argv.end(), {LUMORA_INSTALL_HELPER_BIN, package.string(), sha, "1.4.0", "AAAA"});
    // A sanitized build's leak check cannot stop the world under a tracer.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                                          "PKEXEC_UID=" + std::to_string(kUser)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (as_job) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }
  Exit finish(pid_t tracer) {
    int status = 0;
    while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(output_)};
  }
  Exit run(const fs::path& package, const std::string& sha) { return finish(start(package, sha)); }

  // `started` or its child, whichever copies the package, once it holds its copy open: its pid
  // and the copy.
  static std::optional<std::pair<pid_t, fs::path>> copying(pid_t started) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream children(slurp("/proc/" + std::to_string(started) + "/task/" +
                                        std::to_string(started) + "/children"));
      std::vector<pid_t> candidates = {started};
      for (pid_t child = 0; children >> child;) candidates.push_back(child);
      for (pid_t pid : candidates) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
          const fs::path target = fs::read_symlink(fd.path(), ec);
          if (!ec && target.filename() == "update.deb" && fs::file_size(target, ec) > 0 && !ec) {
            return std::pair{pid, target};
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  fs::path dir_, home_;
  fs::path trace_ = fs::temp_directory_path() / ("lumora-helper-trace-" + std::to_string(getpid()));
  fs::path output_ = fs::temp_directory_path() / ("lumora-helper-out-" + std::to_string(getpid()));
};

// Whatever the path, a refused one gets the same sentence, and the helper never opens it as root:
// it reaches for it with the user's rights and a handle that opens nothing (no device driver, no
// FIFO writer hears of it), and reads only a file it has found to be the user's.
TEST_F(InstallHelperTest, RefusedPathsGetOneSentenceAndAreNeverOpened) {
  const fs::path own = users_file("own.deb", "the user's own package");
  const fs::path device = home_ / "device";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
  ASSERT_EQ(chown(device.c_str(), kUser, kUser), 0);
  const fs::path fifo = home_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);
  const fs::path root_only = dir_ / "root-only";
  fs::create_directory(root_only);
  fs::permissions(root_only, fs::perms::owner_all);
  std::ofstream(root_only / "update.deb") << "a file of the user's where only root goes";
  ASSERT_EQ(chown((root_only / "update.deb").c_str(), kUser, kUser), 0);
  const fs::path others = home_ / "others.deb";
  std::ofstream(others) << "root's";
  const fs::path link = home_ / "link.deb";
  fs::create_symlink(own, link);
  ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
  const fs::path folder = home_ / "folder";
  fs::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), kUser, kUser), 0);

  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"device node", device},
      {"FIFO", fifo},
      {"root-only path", root_only / "update.deb"},
      {"another user's file", others},
      {"symlink", link},
      {"folder", folder},
      {"missing", home_ / "gone.deb"},
      {"root-only path, missing", root_only / "gone.deb"},
  };
  const std::string sha(64, '0');
  for (const auto& c : cases) {
    const Exit done = run(c.path, sha);
    EXPECT_EQ(done.status, 1) << c.name;
    EXPECT_EQ(done.output, kRefused) << c.name;
    std::istringstream trace(slurp(trace_));
    bool as_user = false, reached = false;
    for (std::string line; std::getline(trace, line);) {
      if (line.find("setresuid(-1, " + std::to_string(kUser) + ",") != std::string::npos) {
        as_user = true;
      } else if (line.find("setresuid(-1, 0,") != std::string::npos) {
        as_user = false;
      }
      EXPECT_EQ(line.find("/proc/self/fd/"), std::string::npos) << c.name << ": " << line;
      if (line.find('"' + c.path.string() + '"') == std::string::npos) continue;
      reached = true;
      EXPECT_TRUE(as_user) << c.name << ", reached as root: " << line;
      EXPECT_NE(line.find("O_PATH"), std::string::npos) << c.name << ", opened: " << line;
    }
    EXPECT_TRUE(reached) << c.name << ": the trace shows no look at the path";
  }

  // The user's own file is read, through the handle it was checked by.
  const Exit done = run(own, sha);
  EXPECT_EQ(done.output, "the package changed after it was verified\n");
  EXPECT_NE(slurp(trace_).find("/proc/self/fd/"), std::string::npos);
}

// A package of a few MiB whose copy takes a while (each read slowed down), and its SHA-256.
std::pair<std::string, std::string> slow_package() {
  std::string bytes(2 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  return {bytes, deb::sha256_hex(bytes)};
}

// The terminal's signals, sent while the helper copies, change nothing: it ends as it would have,
// its copy in a session of its own, and leaves no copy behind. Started by pkexec from the shell,
// or from a shell prompt as a job (leading its process group, which gets the terminal's signals).
TEST_F(InstallHelperTest, TerminalSignalsMidCopyChangeNothing) {
  const auto [bytes, sha] = slow_package();
  const fs::path package = users_file("package.deb", bytes);
  const Exit undisturbed = run(package, sha);
  ASSERT_TRUE(undisturbed.output.starts_with("the package's signature is not valid"))
      << undisturbed.output;

  for (bool as_job : {false, true}) {
    const pid_t started = start(package, sha, 20000, as_job);
    const auto worker = copying(started);
    ASSERT_TRUE(worker) << "the copy never started; as a job: " << as_job;
    const auto [pid, copy] = *worker;
    std::istringstream stat(slurp("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 0; i < 6; ++i) stat >> field;  // pid (comm) state ppid pgrp session
    EXPECT_EQ(field, std::to_string(pid)) << "not in a session of its own; as a job: " << as_job;
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU}) {
      EXPECT_EQ(kill(pid, signal), 0);
      if (as_job) {
        EXPECT_EQ(kill(-started, signal), 0);  // the terminal's way: the whole job
      }
    }
    const Exit signalled = finish(started);
    EXPECT_EQ(signalled.status, undisturbed.status) << "as a job: " << as_job;
    EXPECT_EQ(signalled.output, undisturbed.output) << "as a job: " << as_job;
    EXPECT_FALSE(fs::exists(copy.parent_path())) << "as a job: " << as_job;
  }
}

// A run killed midway (by root: the user cannot) leaves root's copy; the next run removes it.
TEST_F(InstallHelperTest, ACopyLeftByAKilledRunGoesWithTheNextRun) {
  const auto [bytes, sha] = slow_package();
  const fs::path package = users_file("package.deb", bytes);
  const pid_t tracer = start(package, sha, 20000);
  const auto helper = copying(tracer);
  ASSERT_TRUE(helper) << "the copy never started";
  ASSERT_EQ(kill(helper->first, SIGKILL), 0);
  finish(tracer);
  ASSERT_TRUE(fs::exists(helper->second));

  EXPECT_EQ(run(home_ / "gone.deb", sha).output, kRefused);
  EXPECT_FALSE(fs::exists(helper->second.parent_path()));
}

}  // namespace
}  // namespace lumora::update
