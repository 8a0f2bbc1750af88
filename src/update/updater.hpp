// The platform's updater: the release manifest over https, the package with its Minisign
// signature checked against the built-in key, the per-OS install step and the restart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/task.hpp"

namespace lumora::update {

struct UpdaterConfig {
  std::string endpoint;        // https://<update host>/desktop/latest.json
  std::string pubkey;          // Base64 of the minisign .pub file
  std::string current_version;
  std::string target;          // "linux-x86_64"
  std::string kind;            // "deb": the package kind this build installs
  FetchLimits manifest_limits{"application/json", 1 << 20};
  FetchLimits package_limits{"application/octet-stream", std::size_t{512} << 20,
                             std::chrono::seconds(15), std::chrono::seconds(1800)};
  // Installs a verified package; the per-OS step (install_package below by default).
  std::function<Result<>(const Release&, const std::string&)> install;
  // Ends this process and starts the installed shell.
  std::function<Result<>()> restart;
};

// Fails when the endpoint is not https or the key cannot be read.
Result<std::shared_ptr<Updater>> make_updater(const UpdaterConfig& config);

// The Linux install step: the package tool installs the verified package (as root directly,
// otherwise through pkexec), asking nothing. Only a package named `package_name` at exactly the
// release's version is installed.
Result<> install_package(const Release& release, const std::string& bytes,
                         const std::string& package_name);

}  // namespace lumora::update
