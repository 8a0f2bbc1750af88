// Work posted onto the UI thread through a message-only window.
#pragma once

#include "backends/win32/webview/win.hpp"

#include <deque>
#include <functional>
#include <mutex>

namespace lumora::platform::win32 {

class UiQueue {
 public:
  static constexpr UINT kWake = WM_APP + 1;
  bool open(HINSTANCE instance);
  // Queues the work, or frees it here when the queue is closed.
  void post(std::function<void()> work);
  void drain();
  // Frees what is still queued; later posts are freed by their posters.
  void close();
  bool on_ui_thread() const { return GetCurrentThreadId() == thread_; }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  HWND hwnd_ = nullptr;
  DWORD thread_ = GetCurrentThreadId();
};

}  // namespace lumora::platform::win32
