// The update task against a fake clock and a fake updater: no test sleeps. The real timers'
// own test waits for their worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "backends/fake/fake_platform.hpp"
#include "platform/worker.hpp"
#include "update/task.hpp"

namespace lumora::update {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class FakeTimers final : public Timers {
 public:
  void after(milliseconds delay, std::function<void()> work) override {
    due_.emplace(now_ + delay, std::move(work));
  }
  // Runs everything due up to now + d, in order, including work scheduled meanwhile.
  void advance(milliseconds d) {
    const auto until = now_ + d;
    while (!due_.empty() && due_.begin()->first <= until) {
      auto it = due_.begin();
      now_ = it->first;
      auto job = std::move(it->second);
      due_.erase(it);
      job();
    }
    now_ = until;
  }
  // Scheduled work keeps the task alive, as it should in the shell; tests let it go.
  void clear() { due_.clear(); }
  // Recorded only: the work already queued still runs when advanced, so the tests see that the
  // task itself refuses to reach the platform once stopped.
  void stop() override { ++stops; }
  int stops = 0;

 private:
  milliseconds now_{0};
  std::multimap<milliseconds, std::function<void()>> due_;
};

struct FakeUpdater final : Updater {
  Result<std::optional<Release>> check_result = std::optional<Release>{};
  Result<std::string> download_result = std::string("package");
  InstallResult install_result;
  int checks = 0, downloads = 0, installs = 0, restarts = 0;
  std::string installed;

  Result<std::optional<Release>> check() override {
    ++checks;
    return check_result;
  }
  Result<std::string> download(const Release&) override {
    ++downloads;
    return download_result;
  }
  InstallResult install(const Release&, const std::string& package) override {
    ++installs;
    installed = package;
    return install_result;
  }
  Result<> restart() override {
    ++restarts;
    return {};
  }
};

const Release kRelease{"1.4.0", "https://releases.lumora.test/p.deb", "c2ln"};

class UpdateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskSetup setup;
    setup.obtain_updater = [this]() -> Result<std::shared_ptr<Updater>> {
      if (obtain_error) return std::unexpected(*obtain_error);
      return updater;
    };
    setup.timers = timers;
    setup.dialogs = &platform;
    setup.download_page = "lumora.app/download";
    setup.log = [this](const std::string& line) { log.push_back(line); };
    task = UpdateTask::start(std::move(setup));
  }
  void TearDown() override { timers->clear(); }
  // The user answers the latest box.
  void answer(bool accepted) { platform.box_answers.back()(accepted); }

  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::optional<std::string> obtain_error;
  platform::fake::FakePlatform platform;
  std::vector<std::string> log;
  std::shared_ptr<UpdateTask> task;
};

TEST_F(UpdateTaskTest, FirstCheckAtTwentySecondsThenEverySixHours) {
  timers->advance(19999ms);
  EXPECT_EQ(updater->checks, 0);
  timers->advance(1ms);
  EXPECT_EQ(updater->checks, 1);
  timers->advance(kCheckInterval - 1ms);
  EXPECT_EQ(updater->checks, 1);
  timers->advance(1ms);
  EXPECT_EQ(updater->checks, 2);
  EXPECT_TRUE(log.empty());  // "no update" says nothing
  EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(UpdateTaskTest, FailuresWriteTheCheckLineOnlyAndTheTaskGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const Case cases[] = {
      {"no updater", [&] { obtain_error = "the update address is not https"; },
       "[update] check failed: the update address is not https"},
      {"check", [&] { updater->check_result = std::unexpected("Could not resolve host"); },
       "[update] check failed: Could not resolve host"},
      {"download or signature",
       [&] {
         updater->check_result = std::optional<Release>(kRelease);
         updater->download_result = std::unexpected("the signature does not match the file");
       },
       "[update] check failed: the signature does not match the file"},
  };
  timers->advance(kFirstCheckDelay);  // a first, quiet check
  for (const auto& c : cases) {
    c.arrange();
    log.clear();
    timers->advance(kCheckInterval);
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.name;
    EXPECT_TRUE(platform.boxes.empty()) << c.name;
    EXPECT_FALSE(task->update_ready()) << c.name;
    obtain_error.reset();
  }
}

TEST_F(UpdateTaskTest, OfferedReleaseIsNotOfferedTwiceAndLaterOffersItAgain) {
  updater->check_result = std::optional<Release>(kRelease);
  timers->advance(kFirstCheckDelay);
  ASSERT_EQ(platform.boxes.size(), 1u);
  const auto& box = platform.boxes[0];
  EXPECT_EQ(box.title, "Update ready");
  EXPECT_EQ(box.text,
            "Lumora 1.4.0 is ready. Restart now to update? Anything you're typing in Lumora is "
            "saved by the website, so it's safe to restart.");
  EXPECT_TRUE(box.ask);
  EXPECT_EQ(box.kind, platform::MessageKind::Info);
  EXPECT_EQ(box.accept_label, "Restart now");
  EXPECT_EQ(box.decline_label, "Later");
  EXPECT_TRUE(task->update_ready());

  // The prompt stays open past several checks: they are skipped, no second prompt.
  timers->advance(3 * kCheckInterval);
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(platform.boxes.size(), 1u);

  answer(false);  // "Later"
  EXPECT_FALSE(task->update_ready());
  timers->advance(kCheckInterval);
  EXPECT_EQ(updater->installs, 0);
  EXPECT_EQ(updater->downloads, 2);
  EXPECT_EQ(platform.boxes.size(), 2u);
  EXPECT_EQ(platform.boxes[1].title, "Update ready");
  EXPECT_TRUE(log.empty());
}

TEST_F(UpdateTaskTest, RestartNowInstallsOffTheAnsweringThreadThenRestarts) {
  updater->check_result = std::optional<Release>(kRelease);
  timers->advance(kFirstCheckDelay);
  answer(true);
  EXPECT_FALSE(task->update_ready());
  EXPECT_EQ(updater->installs, 0);  // handed to the worker, not run by the answer
  timers->advance(0ms);
  EXPECT_EQ(updater->installs, 1);
  EXPECT_EQ(updater->installed, "package");
  EXPECT_EQ(updater->restarts, 1);
  EXPECT_EQ(platform.boxes.size(), 1u);
}

TEST_F(UpdateTaskTest, FailedInstallShowsTheBoxAndTheShellKeepsRunning) {
  updater->check_result = std::optional<Release>(kRelease);
  updater->install_result = std::unexpected(InstallFailure{"apt-get ended with status 100"});
  timers->advance(kFirstCheckDelay);
  answer(true);
  timers->advance(0ms);
  EXPECT_EQ(updater->restarts, 0);
  EXPECT_EQ(log,
            std::vector<std::string>{"[update] install failed: apt-get ended with status 100"});
  ASSERT_EQ(platform.boxes.size(), 2u);
  const auto& box = platform.boxes[1];
  EXPECT_EQ(box.title, "Update failed");
  EXPECT_EQ(box.text,
            "The update couldn't be installed. Please download Lumora again from "
            "lumora.app/download.");
  EXPECT_FALSE(box.ask);
  EXPECT_EQ(box.kind, platform::MessageKind::Warning);
  answer(true);  // OK: nothing happens

  // The task keeps checking and may offer the release again.
  timers->advance(kCheckInterval);
  EXPECT_EQ(updater->checks, 2);
  EXPECT_EQ(platform.boxes.size(), 3u);
}

// A user who cannot authorise the install hears so once, and is not offered that release again;
// a newer one is offered as usual.
TEST_F(UpdateTaskTest, UnauthorisedInstallIsSaidOnceAndNotOfferedAgain) {
  updater->check_result = std::optional<Release>(kRelease);
  updater->install_result = std::unexpected(InstallFailure{"the install was not authorised", true});
  timers->advance(kFirstCheckDelay);
  answer(true);
  timers->advance(0ms);
  EXPECT_EQ(updater->restarts, 0);
  EXPECT_EQ(log,
            std::vector<std::string>{"[update] install failed: the install was not authorised"});
  ASSERT_EQ(platform.boxes.size(), 2u);
  EXPECT_EQ(platform.boxes[1].title, "Update needs an administrator");
  EXPECT_NE(platform.boxes[1].text.find("Lumora 1.4.0 "), std::string::npos);
  EXPECT_FALSE(platform.boxes[1].ask);
  answer(true);

  timers->advance(kCheckInterval * 3);
  EXPECT_EQ(updater->checks, 4);
  EXPECT_EQ(updater->downloads, 1);
  EXPECT_EQ(platform.boxes.size(), 2u);

  updater->check_result =
      std::optional<Release>(Release{"1.4.1", kRelease.url, kRelease.signature});
  timers->advance(kCheckInterval);
  ASSERT_EQ(platform.boxes.size(), 3u);
  EXPECT_EQ(platform.boxes[2].title, "Update ready");
}

// After the shell has shut down, the platform is gone: the task must not reach it again.
TEST_F(UpdateTaskTest, StoppedTaskNeitherChecksNorReachesThePlatform) {
  struct Case {
    const char* name;
    std::function<void()> before_stop;  // where the task stands when the shell ends
    std::function<void()> after_stop;
  };
  const Case cases[] = {
      {"waiting for the first check", [] {}, [&] { timers->advance(kFirstCheckDelay); }},
      {"install running",
       [&] {
         timers->advance(kFirstCheckDelay);
         answer(true);
       },
       [&] { timers->advance(0ms); }},
      {"install failing",
       [&] {
         updater->install_result = std::unexpected(InstallFailure{"apt-get ended with status 100"});
         timers->advance(kFirstCheckDelay);
         answer(true);
       },
       [&] { timers->advance(0ms); }},
  };
  updater->check_result = std::optional<Release>(kRelease);
  for (const auto& c : cases) {
    timers->clear();
    SetUp();
    platform.boxes.clear();
    c.before_stop();
    const auto boxes = platform.boxes.size();
    const int checks = updater->checks;
    const int stops = timers->stops;
    task->stop();
    EXPECT_EQ(timers->stops, stops + 1) << c.name;
    c.after_stop();
    timers->advance(kCheckInterval * 2);
    EXPECT_EQ(platform.boxes.size(), boxes) << c.name;
    EXPECT_EQ(updater->checks, checks) << c.name;
    EXPECT_EQ(updater->restarts, 0) << c.name;
    timers->clear();
  }
}

// The shell's timers: one platform::Worker. stop() asks the piece running to give up, waits for
// it, and drops the rest, so nothing of the task outlives the shell's loop.
TEST(WorkerTimers, StopEndsTheRunningPieceAndDropsTheRest) {
  auto timers = make_worker_timers();
  std::atomic<bool> started{false}, gave_up{false}, later_ran{false};
  std::vector<int> order;
  std::mutex order_mutex;
  for (int i : {2, 1})
    timers->after(milliseconds(i), [&, i] {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
  timers->after(20ms, [&] {
    started = true;
    while (!platform::stop_requested_here()) std::this_thread::sleep_for(1ms);
    gave_up = true;
  });
  timers->after(std::chrono::hours(6), [&] { later_ran = true; });
  while (!started) std::this_thread::sleep_for(1ms);
  timers->stop();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  timers->after(0ms, [&] { later_ran = true; });  // after stop: never runs
  timers->stop();
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace lumora::update
