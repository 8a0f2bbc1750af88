#include "update/task.hpp"

#include <algorithm>
#include <cstdio>

namespace lumora::update {
namespace {

void log_to_stderr(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

platform::MessageBox prompt_box(std::string_view version) {
  platform::MessageBox box;
  box.title = "Update ready";
  box.text = "Lumora " + std::string(version) +
             " is ready. Restart now to update? Anything you're typing in Lumora is saved by the "
             "website, so it's safe to restart.";
  box.ask = true;
  box.kind = platform::MessageKind::Info;
  box.accept_label = "Restart now";
  box.decline_label = "Later";
  return box;
}

platform::MessageBox failure_box(std::string_view download_page) {
  platform::MessageBox box;
  box.title = "Update failed";
  box.text = "The update couldn't be installed. Please download Lumora again from " +
             std::string(download_page) + ".";
  box.kind = platform::MessageKind::Warning;
  return box;
}

platform::MessageBox administrator_box(std::string_view version) {
  platform::MessageBox box;
  box.title = "Update needs an administrator";
  box.text = "Lumora " + std::string(version) +
             " is ready, but only an administrator of this computer can install it. Lumora keeps "
             "running as it is and won't ask again for this version.";
  box.kind = platform::MessageKind::Info;
  return box;
}

UpdateTask::UpdateTask(TaskSetup setup) : setup_(std::move(setup)) {
  if (!setup_.log) setup_.log = log_to_stderr;
}

template <class F>
bool UpdateTask::with_platform(F&& use) {
  std::lock_guard lock(platform_mutex_);
  if (stopped_) return false;
  use();
  return true;
}

void UpdateTask::stop() {
  {
    std::lock_guard lock(platform_mutex_);
    stopped_ = true;
  }
  // Outside the lock: the piece running may be about to take it, to find that it has stopped.
  setup_.timers->stop();
}

std::shared_ptr<UpdateTask> UpdateTask::start(TaskSetup setup) {
  auto task = std::make_shared<UpdateTask>(std::move(setup));
  task->schedule(task->setup_.first_delay);
  return task;
}

void UpdateTask::schedule(std::chrono::milliseconds delay) {
  setup_.timers->after(delay, [self = shared_from_this()] { self->check(); });
}

void UpdateTask::check() {
  if (!with_platform([] {})) return;  // stopped: no further checks
  // An offered release stays offered until answered; the check waits for the next turn.
  if (!update_ready_.load()) {
    auto fail = [this](const std::string& error) {
      // A check cut short by the shell's shutdown is no failure worth a line.
      if (with_platform([] {})) setup_.log("[update] check failed: " + error);
    };
    auto updater = setup_.obtain_updater();
    if (!updater) {
      fail(updater.error());
    } else if (auto found = (*updater)->check(); !found) {
      fail(found.error());
    } else if (*found && std::ranges::find(needs_administrator_, (*found)->version) ==
                             needs_administrator_.end()) {
      const Release release = **found;
      if (auto package = (*updater)->download(release); !package) {
        fail(package.error());
      } else if (!update_ready_.exchange(true)) {
        auto bytes = std::make_shared<const std::string>(std::move(*package));
        const bool offered = with_platform([&] {
          setup_.dialogs->message_box(
              prompt_box(release.version),
              [self = shared_from_this(), updater = *updater, release, bytes](bool accepted) {
                self->answer(accepted, updater, release, bytes);
              });
        });
        if (!offered) return;
      }
    }
  }
  schedule(kCheckInterval);
}

void UpdateTask::answer(bool accepted, std::shared_ptr<Updater> updater, Release release,
                        std::shared_ptr<const std::string> package) {
  update_ready_.exchange(false);
  if (!accepted) return;
  // Installing waits for the package tool; never on the thread that answered (the UI thread).
  setup_.timers->after(std::chrono::milliseconds(0),
                       [self = shared_from_this(), updater, release, package] {
                         self->install(updater, release, *package);
                       });
}

void UpdateTask::install(std::shared_ptr<Updater> updater, const Release& release,
                         const std::string& package) {
  auto installed = updater->install(release, package);
  // The restart goes through the platform; the shell may have shut down during the install, and
  // then the new version simply starts next time.
  if (installed) {
    Result<> restarted;
    if (!with_platform([&] { restarted = updater->restart(); }) || restarted) return;
    installed = std::unexpected(InstallFailure{restarted.error()});
  }
  setup_.log("[update] install failed: " + installed.error().text);
  if (installed.error().needs_administrator) {
    // Said once: this release is not offered to this user again.
    needs_administrator_.push_back(release.version);
    with_platform(
        [&] { setup_.dialogs->message_box(administrator_box(release.version), [](bool) {}); });
    return;
  }
  with_platform(
      [&] { setup_.dialogs->message_box(failure_box(setup_.download_page), [](bool) {}); });
}

}  // namespace lumora::update
