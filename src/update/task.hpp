// The background update task: first check 20 s after the main window exists, then one check
// 6 h after the end of each check. A newer, verified release is offered in a non-blocking box;
// "Restart now" installs it and restarts, "Later" leaves it for the next check. Failures are
// one line on stderr; only a failed install, which the user asked for, shows a box.
//
// Threads: checks, downloads and installs run on the timers' platform::Worker, never on the UI
// thread. Box answers arrive on the UI thread and hand the install back to the worker. stop()
// stops and joins that Worker (a download in progress gives up), so nothing of the task runs
// once it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.hpp"
#include "platform/platform.hpp"
#include "update/manifest.hpp"

namespace lumora::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// Why an install did not happen. `needs_administrator`: the user could not authorise it (the
// password prompt was dismissed or refused), so asking again would only repeat that.
struct InstallFailure {
  std::string text;
  bool needs_administrator = false;
};
using InstallResult = std::expected<void, InstallFailure>;

// Runs work later on a worker thread; one piece of work at a time, in due order. Safe to call
// from any thread.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Drops the work not yet started and waits for the piece running, if any, which is asked to
  // give up (platform::stop_requested_here). Not from the timers' own thread.
  virtual void stop() {}
};

// The platform's updater: what the task needs from it, each step blocking its (worker) thread.
class Updater {
 public:
  virtual ~Updater() = default;
  // nullopt: no newer release.
  virtual Result<std::optional<Release>> check() = 0;
  // The package's bytes, whose signature has been verified.
  virtual Result<std::string> download(const Release& release) = 0;
  virtual InstallResult install(const Release& release, const std::string& package) = 0;
  // Ends this process and starts the installed shell; returns only if that could not be done.
  virtual Result<> restart() = 0;
};

struct TaskSetup {
  // Obtains an updater for each check; an error fails that check.
  std::function<Result<std::shared_ptr<Updater>>()> obtain_updater;
  std::shared_ptr<Timers> timers;
  platform::Platform* dialogs = nullptr;  // message boxes only
  std::string download_page;              // "lumora.app/download"
  std::chrono::milliseconds first_delay = kFirstCheckDelay;
  // One developer line; stderr unless a test captures it.
  std::function<void(const std::string& line)> log;
};

platform::MessageBox prompt_box(std::string_view version);
platform::MessageBox failure_box(std::string_view download_page);
platform::MessageBox administrator_box(std::string_view version);

class UpdateTask : public std::enable_shared_from_this<UpdateTask> {
 public:
  // Schedules the first check and returns at once. The task lives as long as its timers.
  static std::shared_ptr<UpdateTask> start(TaskSetup setup);

  bool update_ready() const { return update_ready_.load(); }

  // Ends the task when the shell shuts down: no later check runs and nothing more reaches the
  // platform, which is about to be destroyed. Stops the timers: a download in progress gives up,
  // an install or restart in progress is waited for; either ends quietly.
  void stop();

  explicit UpdateTask(TaskSetup setup);

 private:
  void check();
  void answer(bool accepted, std::shared_ptr<Updater> updater, Release release,
              std::shared_ptr<const std::string> package);
  void install(std::shared_ptr<Updater> updater, const Release& release,
               const std::string& package);
  void schedule(std::chrono::milliseconds delay);
  // Runs `use` while the platform is still there; false (and nothing run) once stopped.
  template <class F>
  bool with_platform(F&& use);

  TaskSetup setup_;
  std::atomic<bool> update_ready_{false};
  // A release this user could not authorise is not offered again in this run. Touched only on
  // the timers' worker (checks and installs both run there).
  std::vector<std::string> needs_administrator_;
  std::mutex platform_mutex_;  // held only for non-blocking platform calls and the restart
  bool stopped_ = false;       // guarded by platform_mutex_
};

// Timers on one platform::Worker with a steady clock.
std::shared_ptr<Timers> make_worker_timers();

}  // namespace lumora::update
