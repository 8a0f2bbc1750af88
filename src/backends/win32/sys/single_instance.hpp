// One running shell per user: a per-user named mutex plus a message-only window that a later
// launch finds and asks to activate. [UI thread: the object lives on the thread that pumps its
// messages]
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::platform::win32 {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Claims the instance for `app_id` for this user (the mutex and window names carry the user's
  // SID). Primary: this process holds the claim; `on_activate` runs on this thread, from its
  // message loop, each time a later launch hands over (restore and focus the main window there,
  // e.g. with bring_to_front). Secondary: another process holds it and has been asked to
  // activate, and allowed to take the foreground; this process should end.
  static Result<std::unique_ptr<SingleInstance>> claim(std::string_view app_id,
                                                       std::function<void()> on_activate);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Gives the claim up early (a restart into a new process); the destructor does the same.
  void release() noexcept;

 private:
  SingleInstance() = default;
  struct State;
  Role role_ = Role::Secondary;
  std::unique_ptr<State> state_;
};

// Restores a minimised window and brings it to the front with the keyboard focus. `hwnd` is an
// HWND (kept opaque so callers need no windows.h).
void bring_to_front(void* hwnd);

}  // namespace lumora::platform::win32
