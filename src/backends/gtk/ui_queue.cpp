#include "backends/gtk/ui_queue.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

// GLib hands each item from the posting thread to the UI thread under its own locks, which
// ThreadSanitizer cannot see (GLib is not instrumented); say so where the hand-over happens.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define LUMORA_HANDED_OVER(p) __tsan_release(p)
#define LUMORA_TAKEN_OVER(p) __tsan_acquire(p)
#else
#define LUMORA_HANDED_OVER(p) ((void)(p))
#define LUMORA_TAKEN_OVER(p) ((void)(p))
#endif

namespace lumora::platform::gtk {

struct UiQueue::Item {
  std::function<void()> work;
  std::shared_ptr<UiQueue> queue;  // keeps the queue alive while the source is pending
  GSource* source = nullptr;
};

void UiQueue::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (closed_) return;  // `work` is freed on return
  auto* item = new Item{std::move(work), shared_from_this(), nullptr};
  GSource* source = g_idle_source_new();
  item->source = source;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &UiQueue::run_item, item, &UiQueue::free_item);
  pending_.insert(source);
  LUMORA_HANDED_OVER(item);
  g_source_attach(source, nullptr);  // the context now holds the source
  g_source_unref(source);
}

gboolean UiQueue::run_item(gpointer data) {
  auto* item = static_cast<Item*>(data);
  LUMORA_TAKEN_OVER(item);
  {
    std::lock_guard lock(item->queue->mutex_);
    item->queue->pending_.erase(item->source);
  }
  try {
    item->work();
  } catch (...) {
    std::fputs("internal fault: an exception escaped work posted to the UI thread\n", stderr);
    std::abort();
  }
  return G_SOURCE_REMOVE;
}

void UiQueue::free_item(gpointer data) {
  LUMORA_TAKEN_OVER(data);
  delete static_cast<Item*>(data);
}

void UiQueue::close() {
  std::set<GSource*> pending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending.swap(pending_);
  }
  // Only the UI thread dispatches these sources, and it is here, so each is still attached.
  for (GSource* source : pending) g_source_destroy(source);
}

}  // namespace lumora::platform::gtk
