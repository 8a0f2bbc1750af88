// Debian packages on this machine: reading a .deb's own name and version, and installing a
// verified one as root. Shared by the shell (when it runs as root) and the root helper that the
// package installs for everybody else (install_helper.cpp, run through pkexec).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.hpp"
#include "update/task.hpp"

namespace lumora::update::deb {

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together, the last 64 KiB
};

// Runs `argv` (an absolute program path first) with `env` and no input, collecting its output.
Result<Outcome> run(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The last line of a program's output, for an error sentence.
std::string last_line(const std::string& text);

// The Debian form of a semantic version, as the package's own is written: every '-' becomes '~'
// (a pre-release then sorts before its release, and none is read as a Debian revision).
std::string debian_version(std::string version);

// Succeeds when `version` (semantic) is newer than `installed` (a Debian version) for dpkg, and,
// when `installed` is one this packaging wrote, for the updater's own order too: a release that
// only one of them takes for newer (1.2.0-rc-1 after 1.2.0-rc.1, say) is neither offered nor
// installed, so apt is never handed a downgrade.
Result<> check_newer(std::string_view version, std::string_view installed);

// Where the root helper keeps its copies: a folder of root's under /run.
std::filesystem::path work_folder();

// Succeeds only when the .deb at `file` says it is `name` at exactly `version` (semantic form).
Result<> check_fields(const std::filesystem::path& file, std::string_view name,
                      std::string_view version);

// Lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// How long apt waits for another package tool to let go of the dpkg lock.
inline constexpr int kLockWaitSeconds = 120;

// Run as root. Copies the file at `source` into a new folder of root's own (mode 0700) in `work`,
// taking only a regular file owned by `owner` (the user who asked) that `owner` can reach, hashing
// it as it goes; any other path gets one sentence that says nothing about it. Before that, clears
// what a killed run left in `work` (one run at a time holds it). Then checks
// the SHA-256, the Minisign signature (`minisig`, the text of the .minisig file) against `key`,
// the package's name and version, and that it is not older than the installed one; only then
// installs the copy with apt-get. Nothing the user can reach is read after the hash is checked,
// and whoever calls the helper can install nothing but a release signed with the built-in key.
Result<> install_verified(const std::filesystem::path& source, std::string_view sha256,
                          std::string_view minisig, const PublicKey& key, std::string_view name,
                          std::string_view version, unsigned owner,
                          const std::filesystem::path& work);

}  // namespace lumora::update::deb
