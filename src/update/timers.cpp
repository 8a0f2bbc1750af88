#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "update/task.hpp"

namespace lumora::update {
namespace {

using Clock = std::chrono::steady_clock;

// The worker owns the shared state too, so it may outlive the handle; it ends with the process.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<Clock::time_point, std::function<void()>> due;
};

class ThreadTimers final : public Timers {
 public:
  ThreadTimers() : queue_(std::make_shared<Queue>()) {
    std::thread([queue = queue_] { work(*queue); }).detach();
  }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->due.emplace(Clock::now() + delay, std::move(work));
    }
    queue_->wake.notify_one();
  }

 private:
  static void work(Queue& queue) {
    std::unique_lock lock(queue.mutex);
    for (;;) {
      if (queue.due.empty()) {
        queue.wake.wait(lock);
        continue;
      }
      auto first = queue.due.begin();
      if (first->first > Clock::now()) {
        queue.wake.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      queue.due.erase(first);
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::shared_ptr<Queue> queue_;
};

}  // namespace

std::shared_ptr<Timers> make_thread_timers() { return std::make_shared<ThreadTimers>(); }

}  // namespace lumora::update
