// Installing a verified .deb. The shell never hands root a file its user could swap: the package
// installs a root helper (install_helper.cpp) that pkexec runs under its own polkit action; it
// copies the file into a folder of root's own and checks its hash, name and version there.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "config/build_settings.hpp"
#include "update/deb.hpp"
#include "update/updater.hpp"

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

// pkexec's own statuses: the user dismissed the prompt (126), or could not be authorised (127).
bool not_authorised(int status) { return status == 126 || status == 127; }

struct Folder {
  fs::path dir;
  ~Folder() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The bytes in a file of a new private folder (removed with the Folder).
Result<fs::path> write_private(const std::string& bytes, Folder& folder) {
  auto dir = make_private_folder();
  if (!dir) return std::unexpected(dir.error());
  folder.dir = *dir;
  const fs::path file = *dir / "update.deb";
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected("cannot write the package to " + file.string());
  return file;
}

}  // namespace

Result<fs::path> make_private_folder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("the temporary folder is not known: " + ec.message());
  std::string pattern = (base / "lumora-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {  // 0700
    return std::unexpected(std::string("cannot create a temporary folder: ") + strerror(errno));
  }
  return fs::path(pattern);
}

// Nothing outlives the program here: downloads go with their folder, and root's helper installs
// from a folder of its own.
void remove_leftover_folders() {}

Result<> check_package(const Release& release, const std::string& bytes, const std::string& name) {
  Folder folder;
  auto file = write_private(bytes, folder);
  if (!file) return std::unexpected(file.error());
  return deb::check_fields(*file, name, release.version);
}

Result<> check_newer_for_the_system(const Release& release, const std::string& running) {
  return deb::check_newer(release.version, deb::debian_version(running));
}

InstallResult install_package(const Release& release, const std::string& bytes,
                              const std::string& name) {
  auto fail = [](std::string text) { return std::unexpected(InstallFailure{std::move(text)}); };
  Folder folder;
  auto file = write_private(bytes, folder);
  if (!file) return fail(file.error());
  const std::string sha256 = deb::sha256_hex(bytes);
  if (geteuid() == 0) {
    auto key = parse_public_key_setting(build::kUpdaterPubkey);
    if (!key) return fail(key.error());
    auto minisig = base64_decode(release.signature);
    if (!minisig) return fail("the release signature is not valid Base64");
    auto installed = deb::install_verified(*file, sha256, *minisig, *key, name, release.version, 0,
                                           deb::work_folder());
    if (!installed) return fail(installed.error());
    return {};
  }
  const std::string helper(build::kInstallHelper);
  if (access(helper.c_str(), X_OK) != 0) {
    return fail("the install helper " + helper + " is missing; install Lumora's package first");
  }
  auto installed = deb::run(
      {"/usr/bin/pkexec", helper, file->string(), sha256, release.version, release.signature},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"});
  if (!installed) return fail(installed.error());
  if (installed->status == 0) return {};
  const std::string why = deb::last_line(installed->output);
  if (not_authorised(installed->status)) {
    return std::unexpected(
        InstallFailure{"the install was not authorised" + (why.empty() ? "" : ": " + why), true});
  }
  return fail("the install helper ended with status " + std::to_string(installed->status) +
              (why.empty() ? "" : ": " + why));
}

}  // namespace lumora::update
