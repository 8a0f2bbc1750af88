// The platform's updater: the release manifest over https, the package with its Minisign
// signature checked against the built-in key, the per-OS install step and the restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/task.hpp"

namespace lumora::update {

inline constexpr std::size_t kMaxPackageBytes = std::size_t{32} << 20;

struct UpdaterConfig {
  std::string endpoint;        // https://<update host>/desktop/latest.json
  std::string pubkey;          // Base64 of the minisign .pub file
  std::string current_version;
  std::string target;          // "linux-x86_64"
  std::string kind;            // "deb": the package kind this build installs
  FetchLimits manifest_limits{"application/json", 1 << 20};
  // A real package is well under 1 MiB; the cap leaves room to grow without letting a broken
  // host fill the disk. The body is streamed to a private file, never held while it arrives.
  FetchLimits package_limits{"application/octet-stream", kMaxPackageBytes,
                             std::chrono::seconds(15), std::chrono::seconds(1800)};
  // Whether verified bytes are this product's package at exactly the release's version
  // and newer for the system too (check_package, check_newer_for_the_system below); run before
  // anything is offered.
  std::function<Result<>(const Release&, const std::string&)> identify;
  // Installs a verified package; the per-OS step (install_package below).
  std::function<InstallResult(const Release&, const std::string&)> install;
  // Ends this process and starts the installed shell.
  std::function<Result<>()> restart;
};

// Fails when the endpoint is not https or the key cannot be read.
Result<std::shared_ptr<Updater>> make_updater(const UpdaterConfig& config);

// A new folder that only this user may enter (per OS); downloads are streamed into it.
Result<std::filesystem::path> make_private_folder();

// Removes what earlier runs left of those folders: a download cut off when the program ended, an
// installer that has since installed and started this version. Windows only (there the installer
// runs from such a folder and outlives the program); a folder still in use stays for a later start.
void remove_leftover_folders();

// Refuses a validly signed package of another product or another release (an old one replayed
// under a newer version). Linux: the .deb's own Package and Version fields, `name` being the
// Debian package name. Windows: the installer's version resource, `name` being the product name.
Result<> check_package(const Release& release, const std::string& bytes, const std::string& name);

// Refuses a release that the system's package tool would not take for newer than the running
// version, though the updater's order does, so nothing is offered that would then be refused as
// a downgrade. Linux: dpkg's order of the Debian versions the packaging writes. Windows: nothing
// to add.
Result<> check_newer_for_the_system(const Release& release, const std::string& running);

// The per-OS install step. Linux: the root helper the package installs, through pkexec unless
// already root, copies the verified bytes into a folder of root's own, checks their SHA-256, name
// and version again, then lets the package tool install them. Windows: the installer runs passive.
InstallResult install_package(const Release& release, const std::string& bytes,
                              const std::string& name);

}  // namespace lumora::update
