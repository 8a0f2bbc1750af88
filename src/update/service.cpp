/*
 * Turns the build's constants into an UpdaterConfig and a TaskSetup, and starts the UpdateTask
 * with them. The config's callbacks identify a package, install it and restart the shell;
 * obtain_updater makes an updater from its own copy of the config whenever a check asks for one.
 */
#include "update/service.hpp"

#include <memory>
#include <mutex>

#include "config/build_settings.hpp"
#include "config/build_version.hpp"
#include "update/profile.hpp"
#include "update/updater.hpp"

namespace lumora::update {

std::shared_ptr<UpdateTask> start_update_task(platform::App& app) {
  UpdaterConfig config;
  config.endpoint = "https://" + std::string(build::kUpdateHost) + "/desktop/latest.json";
  config.pubkey = std::string(build::kUpdaterPubkey);
  config.current_version = std::string(build::kVersion);
  config.target = std::string(build::kPlatformName) + "-" + std::string(build::kArch);
  config.kind = std::string(build::kPackageKind);
  config.manifest_limits.stall_timeout = stall_timeout();
  config.package_limits.stall_timeout = stall_timeout();
  // The .deb names itself by its package name; the Windows installer by the product's name.
  const std::string name(build::kPackageKind == "deb" ? build::kPackageName : build::kProductName);
  config.identify = [name, running = config.current_version](const Release& release,
                                                             const std::string& bytes) {
    // The package must first prove to be the named release; only then is it compared with the
    // running version.
    if (auto same = check_package(release, bytes, name); !same) return same;
    return check_newer_for_the_system(release, running);
  };
  config.install = [name](const Release& release, const std::string& bytes) {
    return install_package(release, bytes, name);
  };
  // `app` is held by reference, so it must outlive the task's use of it; stopping the task first
  // ensures that.
  config.restart = [&app] { return app.restart_into(std::string(build::kInstalledProgram)); };

  TaskSetup setup;
  // Before the first check, off the UI thread: what earlier runs left of their updates goes.
  auto tidied = std::make_shared<std::once_flag>();
  // The flag is shared because a once_flag can't be copied, while a std::function needs a copyable
  // callable.
  setup.obtain_updater = [config, tidied] {
    std::call_once(*tidied, remove_leftover_folders);
    return make_updater(config);
  };
  setup.timers = make_worker_timers();
  setup.dialogs = &app;
  setup.download_page = std::string(build::kDownloadPage);
  setup.first_delay = first_check_delay();
  return UpdateTask::start(std::move(setup));
}

}  // namespace lumora::update
