#include "backends/win32/sys/message_box.hpp"

#include <windows.h>
#undef MessageBox  // windows.h names MessageBoxW so; ours is platform::MessageBox

#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "sys/utf16.hpp"

namespace lumora::platform::win32 {
namespace {

std::wstring wide(const std::string& text) {
  std::wstring out = sys::utf16_of(text);
  // A NUL would cut the text short where the page did not mean it to end.
  for (auto& c : out)
    if (c == L'\0') c = L' ';
  return out;
}

// MessageBoxW has no labels of its own; a CBT hook on the box's thread renames Yes and No as the
// box is activated.
struct Labels {
  std::wstring accept, decline;
};
thread_local const Labels* t_labels = nullptr;
thread_local HHOOK t_hook = nullptr;

LRESULT CALLBACK label_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && t_labels) {
    HWND box = reinterpret_cast<HWND>(wparam);
    if (!t_labels->accept.empty()) SetDlgItemTextW(box, IDYES, t_labels->accept.c_str());
    if (!t_labels->decline.empty()) SetDlgItemTextW(box, IDNO, t_labels->decline.c_str());
    t_labels = nullptr;  // only the box itself, not what it may open
  }
  return CallNextHookEx(t_hook, code, wparam, lparam);
}

}  // namespace

struct MessageBoxes::State {
  struct Box {
    std::thread thread;
    DWORD thread_id = 0;
    bool ask = false;
    bool done = false;
    bool dropped = false;
  };
  Post post;
  mutable std::mutex mutex;
  std::list<Box> boxes;

  // Joins the threads of boxes that have been answered. Caller holds `mutex`... released while
  // joining, since a finishing thread takes it last thing.
  void reap(std::unique_lock<std::mutex>& hold) {
    std::list<Box> finished;
    for (auto it = boxes.begin(); it != boxes.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), boxes, it);
      it = next;
    }
    hold.unlock();
    for (auto& b : finished)
      if (b.thread.joinable()) b.thread.join();
    hold.lock();
  }
};

MessageBoxes::MessageBoxes(Post post) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
}

MessageBoxes::~MessageBoxes() {
  close_all();
  std::unique_lock hold(state_->mutex);
  while (!state_->boxes.empty()) {
    state_->reap(hold);
    if (state_->boxes.empty()) break;
    hold.unlock();
    close_all();  // a box that was still being made when we asked
    Sleep(10);
    hold.lock();
  }
}

void MessageBoxes::show(const MessageBox& box, void* owner, std::function<void(bool)> answer) {
  auto state = state_;
  std::unique_lock hold(state->mutex);
  state->reap(hold);
  auto& entry = state->boxes.emplace_back();
  entry.ask = box.ask;
  auto it = std::prev(state->boxes.end());
  UINT flags = (box.ask ? MB_YESNO : MB_OK) |
               (box.kind == MessageKind::Warning ? MB_ICONWARNING : MB_ICONINFORMATION) |
               MB_SETFOREGROUND;
  if (!owner) flags |= MB_TASKMODAL;
  auto title = wide(box.title), text = wide(box.text);
  Labels labels{box.ask ? wide(box.accept_label) : L"", box.ask ? wide(box.decline_label) : L""};
  HWND hwnd = static_cast<HWND>(owner);
  entry.thread = std::thread([state, it, flags, title = std::move(title), text = std::move(text),
                              labels = std::move(labels), hwnd, answer = std::move(answer)] {
    {
      std::lock_guard hold(state->mutex);
      it->thread_id = GetCurrentThreadId();
      if (it->dropped) {
        it->done = true;
        return;
      }
    }
    if (!labels.accept.empty() || !labels.decline.empty()) {
      t_labels = &labels;
      t_hook = SetWindowsHookExW(WH_CBT, label_hook, nullptr, GetCurrentThreadId());
    }
    const int result = MessageBoxW(hwnd, text.c_str(), title.c_str(), flags);
    if (t_hook) UnhookWindowsHookEx(t_hook);
    t_hook = nullptr;
    t_labels = nullptr;
    bool dropped;
    {
      std::lock_guard hold(state->mutex);
      dropped = it->dropped;
      it->done = true;
    }
    if (!dropped && result != 0)
      state->post([answer, yes = result == IDOK || result == IDYES] { answer(yes); });
  });
}

void MessageBoxes::close_all() {
  std::lock_guard hold(state_->mutex);
  for (auto& b : state_->boxes) {
    if (b.done) continue;
    b.dropped = true;
    if (b.thread_id == 0) continue;
    // A Yes/No box ignores WM_CLOSE; its No button ends it (the answer is dropped anyway).
    const WPARAM button = b.ask ? IDNO : IDOK;
    EnumThreadWindows(
        b.thread_id,
        [](HWND window, LPARAM button) -> BOOL {
          PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(button), 0);
          return TRUE;
        },
        static_cast<LPARAM>(button));
  }
}

size_t MessageBoxes::open_count() const {
  std::lock_guard hold(state_->mutex);
  size_t n = 0;
  for (auto& b : state_->boxes) n += b.done ? 0 : 1;
  return n;
}

}  // namespace lumora::platform::win32
