/*
 * Lets one process per user and session hold a claim, and makes later launches wake that process
 * instead. The claim is a named mutex; its holder also creates a message-only window whose class
 * name is built from the same id and SID. A launch that finds the mutex taken looks for that
 * window and sends it the activate message, which runs the holder's callback. Claim, message loop
 * and release belong on one thread, since Windows ties both mutex ownership and the window to the
 * thread that made them.
 */
#include "backends/win32/sys/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace lumora::platform::win32 {
namespace {

constexpr UINT kActivate = WM_APP + 1;

// The user's SID as text, so another user's shell in the same session is never taken for ours.
std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Expected to fail: it only reports the buffer size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring text;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    LPWSTR sid = nullptr;
    // The SID pointer leads into `buffer`, so the text has to be made while that is alive.
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace

struct SingleInstance::State {
  HANDLE mutex = nullptr;
  HWND window = nullptr;
  std::wstring class_name;
  std::function<void()> on_activate;
  bool registered = false;

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kActivate) {
      // The pointer is set just after the window is created. A message sent by another process is
      // handled only when this thread next processes messages.
      auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self && self->on_activate) self->on_activate();
      return 1;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view app_id,
                                                              std::function<void()> on_activate) {
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  const std::wstring sid = user_sid();
  if (sid.empty()) return std::unexpected(std::string("The current user is not known."));
  const std::wstring name = std::wstring(app_id.begin(), app_id.end()) + L"." + sid + L".instance";

  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->state_ = std::make_unique<State>();
  State& s = *self->state_;
  s.class_name = name;
  s.on_activate = std::move(on_activate);
  // Local\: per session; the SID in the name: per user.
  s.mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (!s.mutex) return std::unexpected("Cannot claim the running instance (Windows error " +
                                       std::to_string(GetLastError()) + ").");
  // A zero timeout takes the mutex or gives up at once, so a second launch never hangs here.
  const DWORD waited = WaitForSingleObject(s.mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {  // abandoned: the last one crashed
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &State::procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = s.class_name.c_str();
    s.registered = RegisterClassExW(&wc) != 0;
    s.window = CreateWindowExW(0, s.class_name.c_str(), s.class_name.c_str(), 0, 0, 0, 0, 0,
                               HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!s.window) {
      // Read before release(), whose own calls may overwrite the last error.
      const DWORD code = GetLastError();
      self->release();
      return std::unexpected("Cannot claim the running instance (Windows error " +
                             std::to_string(code) + ").");
    }
    // State sits on the heap behind a unique_ptr, so this address holds until the object is
    // destroyed, and release() destroys the window before that.
    SetWindowLongPtrW(s.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
    self->role_ = Role::Primary;
    return self;
  }

  // Another launch holds it. Its window may still be on its way (it is starting up too).
  CloseHandle(s.mutex);
  // Keeps release() from releasing a mutex this thread does not own and closing the handle twice.
  s.mutex = nullptr;
  // 100 tries 20 ms apart wait about two seconds; if no window turns up, the role is Secondary all
  // the same.
  for (int attempt = 0; attempt < 100; ++attempt) {
    HWND first = FindWindowExW(HWND_MESSAGE, nullptr, name.c_str(), nullptr);
    if (first) {
      DWORD pid = 0;
      GetWindowThreadProcessId(first, &pid);
      AllowSetForegroundWindow(pid);  // the first may take the foreground we were given
      DWORD_PTR answer = 0;
      // Returns once the holder's callback has run, after 5 seconds, or sooner if its thread is
      // hung.
      SendMessageTimeoutW(first, kActivate, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
      break;
    }
    Sleep(20);
  }
  self->role_ = Role::Secondary;
  return self;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() noexcept {
  if (!state_) return;
  State& s = *state_;
  // The window goes before its class, which cannot be unregistered while a window uses it, and the
  // mutex goes last, so the next holder does not overlap with this window. Clearing each field
  // makes a second call do nothing.
  if (s.window) DestroyWindow(s.window);
  s.window = nullptr;
  if (s.registered) UnregisterClassW(s.class_name.c_str(), GetModuleHandleW(nullptr));
  s.registered = false;
  if (s.mutex) {
    ReleaseMutex(s.mutex);
    CloseHandle(s.mutex);
  }
  s.mutex = nullptr;
}

void bring_to_front(void* hwnd) {
  HWND window = static_cast<HWND>(hwnd);
  if (!window || !IsWindow(window)) return;
  // SW_RESTORE would also shrink a maximised window, so it is used only on a minimised one.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  BringWindowToTop(window);
  SetForegroundWindow(window);
}

}  // namespace lumora::platform::win32
