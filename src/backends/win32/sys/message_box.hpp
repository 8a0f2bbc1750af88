// Message boxes that never block the caller: each box is a MessageBoxW on a thread of its own,
// and its answer is posted back through the caller's `post` (the UI queue).
#pragma once

#include <functional>
#include <memory>

// windows.h, when included first, makes MessageBox a macro for MessageBoxW (and platform.hpp's
// struct would be declared under that name).
#ifdef MessageBox
#undef MessageBox
#endif

#include "platform/platform.hpp"

namespace lumora::platform::win32 {

class MessageBoxes {
 public:
  using Post = std::function<void(std::function<void()>)>;
  explicit MessageBoxes(Post post);
  // Closes every box still open (their answers are dropped) and waits for their threads.
  ~MessageBoxes();
  MessageBoxes(const MessageBoxes&) = delete;
  MessageBoxes& operator=(const MessageBoxes&) = delete;

  // [any thread, never blocks] Shows `box` (owned by the HWND `owner`, may be null); `answer`
  // gets true for OK/Yes (or the accept label), through `post`. Custom labels are set on the
  // Yes/No buttons.
  void show(const MessageBox& box, void* owner, std::function<void(bool)> answer);
  // Closes every open box without an answer, e.g. when the loop ends.
  void close_all();
  // How many boxes are open now.
  size_t open_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::platform::win32
