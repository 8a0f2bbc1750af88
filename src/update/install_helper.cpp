// The root helper the package installs: pkexec runs it, under its own polkit action, when the
// user accepts an update. It trusts nothing but root's own copy of the file.
//
//   install-update <package file> <sha-256 of the verified bytes> <version> <signature>
//
// <signature>: the release's signature as the manifest carries it (Base64 of the .minisig file),
// checked again here against the key built in: a caller other than the shell gets nothing
// installed that was not released.
//
// Exit status 0 when installed; otherwise one sentence on stderr and status 1 (2 for a wrong
// call). Never 126 or 127, which pkexec keeps for "not authorised".
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/build_settings.hpp"
#include "update/deb.hpp"
#include "update/version.hpp"

namespace {

bool is_sha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

int fail(const std::string& sentence, int status) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return status;
}

// The caller's terminal must neither end nor stop a run that may hold the dpkg lock or leave a
// copy behind: its signals are ignored (the package tools inherit that), and the work runs in a
// session of its own, away from the terminal. A process group's leader (a shell's job) cannot
// start a session; its child does the work then, and the leader waits for it. Returns the exit
// status when this process is that leader, -1 in the one that goes on.
int leave_the_terminal() {
  for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU})
    std::signal(signal, SIG_IGN);
  if (setsid() >= 0) return -1;
  const pid_t child = fork();
  if (child < 0) return fail("cannot start the install", 1);
  if (child == 0) {
    setsid();
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora;
  if (argc != 5 || argv[1][0] != '/' || !is_sha256(argv[2]) || !update::parse_version(argv[3])) {
    return fail("usage: install-update <absolute package path> <sha-256> <version> <signature>", 2);
  }
  if (geteuid() != 0) return fail("install-update must run as root (through pkexec)", 2);
  if (const int leader = leave_the_terminal(); leader >= 0) return leader;
  // The file must be the asking user's; pkexec says who that is. Run as root directly, root's.
  unsigned owner = 0;
  if (const char* uid = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid, &end, 10);
    if (!*uid || *end) return fail("PKEXEC_UID is not a user id", 2);
    owner = static_cast<unsigned>(value);
  }
  auto key = update::parse_public_key_setting(build::kUpdaterPubkey);
  if (!key) return fail(key.error(), 1);
  auto minisig = update::base64_decode(argv[4]);
  if (!minisig) return fail("the release signature is not valid Base64", 2);
  auto installed =
      update::deb::install_verified(argv[1], argv[2], *minisig, *key, build::kPackageName, argv[3],
                                    owner, update::deb::work_folder());
  if (!installed) return fail(installed.error(), 1);
  return 0;
}
