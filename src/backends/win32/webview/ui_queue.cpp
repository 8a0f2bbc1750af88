// The UI queue: work posted from any thread, run on the UI thread by a message-only window.
#include "backends/win32/webview/ui_queue.hpp"

namespace lumora::platform::win32 {
namespace {

constexpr wchar_t kQueueClass[] = L"LumoraUiQueue";

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == UiQueue::kWake) {
    if (auto* q = reinterpret_cast<UiQueue*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) q->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

bool UiQueue::open(HINSTANCE inst) {
  WNDCLASSEXW wc{sizeof wc};
  wc.lpfnWndProc = queue_proc;
  wc.hInstance = inst;
  wc.lpszClassName = kQueueClass;
  RegisterClassExW(&wc);
  hwnd_ = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
  if (!hwnd_) return false;
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

void UiQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && hwnd_) {
      queue_.push_back(std::move(work));
      // One wake-up per item; a lost one is made up by the next.
      PostMessageW(hwnd_, kWake, 0, 0);
      return;
    }
  }
  work = nullptr;  // freed here, outside the lock: the loop has ended
}

void UiQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  if (hwnd_) DestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

}  // namespace lumora::platform::win32
