// The one way onto the UI thread: work posted from any thread runs in the GLib main loop; work
// still pending when the loop has ended is freed without running.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/worker.hpp"

namespace lumora::platform::gtk {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // The calling thread becomes the UI thread.
  UiQueue() : ui_thread_(std::this_thread::get_id()) {}

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // Safe from any thread. After close() the work is dropped at once.
  void post(std::function<void()> work);

  // UI thread: frees all pending work without running it, which releases every caller waiting in
  // call() with its fallback; later posts are dropped at once.
  void close();

  // Runs `fn` on the UI thread and returns its result: directly on the UI thread, otherwise
  // posted while the caller waits. `gave_up` is returned when the loop ended before it ran, or
  // when the calling Worker was asked to stop first (platform/worker.hpp).
  template <class R>
  R call(const std::function<R()>& fn, R gave_up) {
    if (on_ui_thread()) return fn();
    return wait_for_ui<R>([this](std::function<void()> work) { post(std::move(work)); }, fn,
                          std::move(gave_up));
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
