#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/worker.hpp"
#include "update/task.hpp"

namespace lumora::update {
namespace {

using Clock = std::chrono::steady_clock;

// One Worker runs the work in due order. stop() wakes it and joins it; the work it drops may
// hold the task that owns these timers, so dropping it also ends that cycle.
class WorkerTimers final : public Timers {
 public:
  WorkerTimers() : worker_([this](std::stop_token stop) { work(stop); }) {}
  ~WorkerTimers() override { stop(); }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      due_.emplace(Clock::now() + delay, std::move(work));
    }
    wake_.notify_one();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.stop_and_join();
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(due_);
    }
  }

 private:
  void work(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !stop.stop_requested()) {
      if (due_.empty()) {
        wake_.wait(lock);  // after() and stop() notify
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes here, not under the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  platform::Worker worker_;  // last: started once the rest exists, joined before it goes
};

}  // namespace

std::shared_ptr<Timers> make_worker_timers() { return std::make_shared<WorkerTimers>(); }

}  // namespace lumora::update
