// The one way onto the UI thread: work posted from any thread runs in the GLib main loop; work
// still pending when the loop has ended is freed without running.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace lumora::platform::gtk {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // The calling thread becomes the UI thread.
  UiQueue() : ui_thread_(std::this_thread::get_id()) {}

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // Safe from any thread. After close() the work is dropped at once.
  void post(std::function<void()> work);

  // UI thread: frees all pending work without running it; later posts are dropped.
  void close();

  // Runs `fn` on the UI thread and returns its result: directly on the UI thread, otherwise
  // posted while the caller waits. `dropped` is returned when the loop ended before it ran.
  template <class R>
  R call(const std::function<R()>& fn, R dropped) {
    if (on_ui_thread()) return fn();
    struct Slot {
      std::mutex mutex;
      std::condition_variable done_cv;
      std::optional<R> value;
      bool done = false;
    };
    // Marks the slot done when the posted work is freed, whether or not it ran.
    struct Finish {
      explicit Finish(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
      Finish(const Finish&) = delete;
      Finish& operator=(const Finish&) = delete;
      std::shared_ptr<Slot> slot;
      ~Finish() {
        std::lock_guard lock(slot->mutex);
        slot->done = true;
        slot->done_cv.notify_all();
      }
    };
    auto slot = std::make_shared<Slot>();
    auto finish = std::make_shared<Finish>(slot);
    post([slot, &fn, finish = std::move(finish)]() mutable {
      R value = fn();
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(value);
    });
    std::unique_lock lock(slot->mutex);
    slot->done_cv.wait(lock, [&] { return slot->done; });
    return slot->value ? std::move(*slot->value) : std::move(dropped);
  }

 private:
  struct Item;
  static gboolean run_item(gpointer data);
  static void free_item(gpointer data);

  const std::thread::id ui_thread_;
  std::mutex mutex_;
  bool closed_ = false;
  std::set<GSource*> pending_;
};

}  // namespace lumora::platform::gtk
