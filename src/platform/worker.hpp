// Worker threads and how they wait for the UI thread, the same on every backend.
//
// A worker that calls a blocking platform method waits for the UI thread. If the UI thread were
// at the same time waiting for that worker (joining it from a window event), neither would move.
// So a worker runs in a Worker, and its blocking calls give up as soon as the Worker is asked to
// stop: stop_and_join() from the UI thread never waits on a call that needs the UI thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace lumora::platform {

namespace detail {
// Where the stop token of the Worker running on this thread lives (null on other threads). A
// plain pointer: a thread_local with a destructor (a stop_token's) crashes at thread exit on
// mingw-w64, and an inline thread_local variable does not link there.
inline const std::stop_token*& worker_stop_slot() {
  thread_local const std::stop_token* token = nullptr;
  return token;
}
inline std::stop_token worker_stop() {
  const std::stop_token* token = worker_stop_slot();
  return token ? *token : std::stop_token{};
}
}  // namespace detail

// Whether the Worker running this thread has been asked to stop (false off a Worker): long work
// that is no platform call (a download, say) looks at it to give up as a blocking call would.
inline bool stop_requested_here() { return detail::worker_stop().stop_requested(); }

// Waits on `cv` until `done()` holds (true), or `stop` is requested or `deadline` passes (false).
// The token is looked at every few milliseconds rather than through a stop callback: with
// mingw-w64's runtime, waits that registered one now and then never returned when stop was
// requested during them.
template <class Pred>
bool wait_until_or_stopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           const std::stop_token& stop,
                           std::chrono::steady_clock::time_point deadline, Pred done) {
  constexpr std::chrono::milliseconds kSlice{5};
  while (!done()) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv.wait_until(lock, deadline - now > kSlice ? now + kSlice : deadline);
  }
  return true;
}

class Worker {
 public:
  Worker() = default;
  // Starts `body(stop_token)` on a new thread.
  template <class F>
  explicit Worker(F body)
      : thread_([body = std::move(body)](std::stop_token stop) mutable {
          struct Slot {
            explicit Slot(const std::stop_token& t) { detail::worker_stop_slot() = &t; }
            ~Slot() { detail::worker_stop_slot() = nullptr; }
          } slot(stop);
          body(stop);
        }) {}
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    stop_and_join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Worker() { stop_and_join(); }

  void request_stop() { thread_.request_stop(); }
  // Safe on the UI thread: a blocking platform call the worker is in gives up at once.
  void stop_and_join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// For backends: runs `fn` on the UI thread through `post` and waits for its result. Gives
// `gave_up` when the posted work was freed without running (the loop ended), or when this
// thread's Worker is asked to stop before the UI thread has started on it; the work then never
// runs, so `fn` may refer to the caller's locals. `post` must either queue the work or free it.
template <class R, class Post>
R wait_for_ui(Post&& post, const std::function<R()>& fn, R gave_up) {
  enum class State { Pending, Running, Done, Abandoned };
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Pending;
    std::optional<R> value;
  };
  // Ends the wait when the posted work is freed, whether or not it ran.
  struct Finish {
    explicit Finish(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() {
      std::lock_guard lock(slot->mutex);
      if (slot->state == State::Abandoned) return;
      slot->state = State::Done;
      slot->cv.notify_all();
    }
    std::shared_ptr<Slot> slot;
  };
  auto slot = std::make_shared<Slot>();
  post([slot, fn = &fn, finish = std::make_shared<Finish>(slot)] {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->state != State::Pending) return;  // the caller gave up; `fn` is gone
      slot->state = State::Running;
    }
    R value = (*fn)();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->state = State::Done;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  wait_until_or_stopped(slot->cv, lock, detail::worker_stop(),
                        std::chrono::steady_clock::time_point::max(),
                        [&] { return slot->state == State::Done; });
  if (slot->state == State::Pending) {
    slot->state = State::Abandoned;
    return gave_up;
  }
  // Already running on the UI thread, which therefore is not waiting for us: let it finish.
  slot->cv.wait(lock, [&] { return slot->state == State::Done; });
  return slot->value ? std::move(*slot->value) : std::move(gave_up);
}

}  // namespace lumora::platform
