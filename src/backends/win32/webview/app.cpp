// The backend's life: start-up, the message loop, quitting and restarting, the window registry
// and the services that are not a window's (monitors, folders, the opener, message boxes).
#include "backends/win32/webview/win.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/build_settings.hpp"
#include "backends/win32/sys/folders.hpp"
#include "backends/win32/sys/message_box.hpp"
#include "backends/win32/sys/monitors.hpp"
#include "backends/win32/sys/opener.hpp"
#include "backends/win32/resources.hpp"
#include "backends/win32/sys/single_instance.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/strings.hpp"
#include "backends/win32/webview/win32_app.hpp"

namespace lumora::platform::win32 {
namespace {

// Runs the program from start to finish on one UI thread. build claims the single instance, opens
// the UI queue, makes the hidden display window and registers the window class, and stores the
// hooks last; run then calls the setup hook, pumps messages and takes everything down. quit only
// records the status and posts the end of the loop, so it is the loop's exit that starts the
// teardown. windows_ is read and changed under windows_mutex_, and removing its last entry leads
// to quit.
constexpr wchar_t kDisplayWatchClass[] = L"LumoraDisplayWatch";

// WM_DISPLAYCHANGE is broadcast to top-level windows only: a hidden one of its own hears it
// whether or not any shell window is open, and once per change.
LRESULT CALLBACK display_watch_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DISPLAYCHANGE) {
    // The user data is zero until build stores the backend there, after CreateWindowExW has
    // already sent its first messages.
    if (auto* backend = reinterpret_cast<Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      backend->monitors_changed();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Only declared in backend.hpp, which therefore needs neither of these types. Both members stay
// null until build fills them.
struct Backend::Services {
  std::unique_ptr<SingleInstance> single;
  std::unique_ptr<MessageBoxes> boxes;
};

Backend::Backend() : loader_(std::make_unique<Loader>()), services_(std::make_unique<Services>()) {}

Backend::~Backend() {
  // The windows go first because their views belong to env_. env_ is cleared by hand because
  // member destructors run after this body, when CoUninitialize has already been called.
  destroy_all_windows();
  if (display_watch_) DestroyWindow(display_watch_);
  services_.reset();
  env_ = nullptr;
  ui_->close();
  if (built_) CoUninitialize();
}

Result<LaunchRole> Backend::build(AppHooks hooks) {
  if (!valid_app_id(hooks.app_id)) return std::unexpected(std::string(kInvalidAppId));
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return std::unexpected("COM could not start (" + hresult_text(hr) + ").");
  // Set as soon as COM has started, so the destructor balances CoInitializeEx even when a later
  // step fails or this is a secondary launch.
  built_ = true;
  // Has to come before the first window is created, since the process's DPI awareness cannot be
  // changed after that.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  auto claim = SingleInstance::claim(hooks.app_id, [this] {
    // hooks_ is read when the second launch arrives, not when the claim is made; it is still empty
    // here.
    if (hooks_.on_second_launch && !ended()) hooks_.on_second_launch({});
  });
  if (!claim) return std::unexpected(claim.error());
  // A secondary launch leaves before any queue, window or icon exists.
  if ((*claim)->role() == SingleInstance::Role::Secondary) return LaunchRole::Secondary;
  services_->single = std::move(*claim);

  if (!ui_->open(this_module())) return std::unexpected(std::string("The UI queue could not start."));
  services_->boxes = std::make_unique<MessageBoxes>(
      [ui = ui_](std::function<void()> work) { ui->post(std::move(work)); });

  WNDCLASSEXW watch{sizeof watch};
  watch.lpfnWndProc = display_watch_proc;
  watch.hInstance = this_module();
  watch.lpszClassName = kDisplayWatchClass;
  RegisterClassExW(&watch);
  display_watch_ = CreateWindowExW(WS_EX_TOOLWINDOW, kDisplayWatchClass, L"", WS_POPUP, 0, 0, 0,
                                   0, nullptr, nullptr, this_module(), nullptr);
  if (display_watch_)
    SetWindowLongPtrW(display_watch_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  // The program's own icon group, at the system's large-icon size (32 where it says nothing).
  int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
  icon_ = static_cast<HICON>(LoadImageW(this_module(), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                        cx > 0 ? cx : 32, cy > 0 ? cy : 32, LR_DEFAULTCOLOR));
  if (!register_window_class(icon_))
    return std::unexpected(std::string("The window class could not be registered."));

  open_loader();
  hooks_ = std::move(hooks);
  return LaunchRole::Primary;
}

bool Backend::pump_until(const std::function<bool()>& done) {
  MSG msg;
  // `done` is tested before each blocking wait: a condition that already holds returns without
  // reading a message, and one that changes without a message is noticed only after the next
  // message arrives.
  while (!done()) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // 0 is WM_QUIT and -1 a failed call. GetMessageW has taken the WM_QUIT off the queue, so it is
    // posted again or the outer loop would wait on.
    if (got == 0 || got == -1) {
      // The loop was asked to end: leave that to the outer loop.
      quit_seen_in_pump_ = true;
      PostQuitMessage(exit_status_.load());
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

int Backend::run() {
  if (!built_) {
    std::fputs("error while running Lumora: the application was not built\n", stderr);
    return 1;
  }
  // A quit requested before run skips setup; one requested inside setup skips the loop below.
  if (!quit_requested_.load() && hooks_.setup) {
    auto ok = hooks_.setup();
    if (!ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      std::fflush(stderr);
      end_loop(1);
      destroy_all_windows();
      if (display_watch_) DestroyWindow(display_watch_);
      display_watch_ = nullptr;
      ui_->close();
      hooks_ = AppHooks{};
      return 1;
    }
  }
  if (!quit_requested_.load()) {
    MSG msg;
    // GetMessageW gives -1 on failure, which is true as a BOOL; comparing with 0 ends the loop
    // then too.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Set before the windows go, so that window_destroyed does not ask for another quit. hooks_ is
  // emptied only afterwards, so each window can still report Destroyed.
  ended_ = true;
  destroy_all_windows();
  if (display_watch_) DestroyWindow(display_watch_);
  // Cleared so that the destructor does not destroy the same window again.
  display_watch_ = nullptr;
  ui_->close();
  if (services_->boxes) services_->boxes->close_all();
  hooks_ = AppHooks{};
  return exit_status_.load();
}

void Backend::monitors_changed() {
  if (!ended() && hooks_.on_monitors_changed) hooks_.on_monitors_changed();
}

// Unlike quit, posts no WM_QUIT and marks the backend ended at once. The first status wins: after
// quit(0), end_loop(1) leaves 0.
void Backend::end_loop(int status) {
  bool expected = false;
  if (quit_requested_.compare_exchange_strong(expected, true)) exit_status_ = status;
  ended_ = true;
}

void Backend::quit(int status) {
  bool expected = false;
  // The exchange lets one caller through, so later calls change neither the status nor the queue.
  if (!quit_requested_.compare_exchange_strong(expected, true)) return;
  exit_status_ = status;
  // PostQuitMessage acts on the calling thread's queue, hence the post to the UI thread. Its 0 is
  // not the exit status: run returns exit_status_.
  ui_->post([] { PostQuitMessage(0); });
}

Result<> Backend::restart_into(const std::filesystem::path& program) {
  // `program` is captured by copy, so the work does not depend on the caller's reference.
  auto start = [this, program]() -> Result<> {
    if (program.empty()) {  // the waiting installer starts the new version once we have ended
      quit(0);
      return {};
    }
    // Released before the new process starts, which could otherwise find the claim held and become
    // a secondary launch.
    if (services_->single) services_->single->release();
    // Quoted so that a path with spaces stays one argument. CreateProcessW may write to this
    // buffer, so it must be a mutable string.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
      return std::unexpected("The new version could not be started (error " +
                             std::to_string(GetLastError()) + ").");
    // Closing the handles does not end the new process.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    quit(0);
    return {};
  };
  return on_ui<Result<>>(start, std::unexpected(std::string(kAppEnded)));
}

void Backend::destroy_all_windows() {
  // The handles are copied out first: DestroyWindow can lead back into window_destroyed, which
  // takes the same non-recursive mutex and erases from the map.
  std::vector<HWND> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [hwnd, state] : windows_) all.push_back(hwnd);
  }
  // Destroying a window also destroys those it owns, so a copied handle may already be gone.
  for (HWND hwnd : all)
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
}

// --- windows -------------------------------------------------------------------------------------

std::shared_ptr<WindowState> Backend::state_of(HWND hwnd) {
  // The caller gets shared ownership, so the state outlives its removal from the map; an unknown
  // handle gives null.
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : it->second;
}

HWND Backend::hwnd_of(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [hwnd, state] : windows_)
    if (state->label == label) return hwnd;
  return nullptr;
}

void Backend::window_event(WindowState& state, WindowEvent event) {
  if (!hooks_.on_window_event) return;
  // Looked up again because a handle needs shared ownership and only a reference was passed in.
  auto handle = make_window_handle(*this, state_of(state.hwnd));
  if (handle) hooks_.on_window_event(*handle, event);
}

void Backend::window_destroyed(HWND hwnd) {
  std::shared_ptr<WindowState> state;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(hwnd);
    // A second call for the same window finds no entry and stops here.
    if (it == windows_.end()) return;
    state = it->second;
  }
  if (state->controller) state->controller->Close();
  // The hook runs without the lock, since it may call find_window, which takes it. The entry is
  // still in the map at this point.
  if (hooks_.on_window_event) {
    auto handle = make_window_handle(*this, state);
    hooks_.on_window_event(*handle, WindowEvent::Destroyed);
  }
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(hwnd);
    last = windows_.empty();
  }
  // Handles may still share this state; the null fields tell them, and bridge replies on their
  // way, that the window is gone.
  state->view = nullptr;
  state->controller = nullptr;
  state->hwnd = nullptr;
  // With two windows, the first to go leaves one entry and nothing happens; the second empties the
  // map and quits with 0.
  if (last && !ended()) quit(0);  // the last window has gone
}


std::shared_ptr<Window> Backend::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& [hwnd, state] : windows_)
    if (state->label == label && state->hwnd) return make_window_handle(*this, state);
  return nullptr;
}

std::vector<Monitor> Backend::monitors() {
  if (ended()) return {};
  return list_monitors();
}

Result<std::filesystem::path> Backend::data_dir(std::string_view app_id) {
  return app_data_dir(app_id);
}

Result<std::filesystem::path> Backend::config_dir(std::string_view app_id) {
  // One app_id gives one path for both calls, so a settings file and a data file must not share a
  // name.
  return app_data_dir(app_id);  // the same roaming folder as the data
}

Result<std::filesystem::path> Backend::downloads_dir() { return downloads_folder(); }

namespace {
// A count and not a flag, so that scopes can nest: a user-started scope inside a held one adds 0,
// and the count stays 1.
thread_local int t_without_gesture = 0;
}  // namespace

WithoutUserGesture::WithoutUserGesture(bool user_started) : held_(!user_started) {
  if (held_) ++t_without_gesture;
}

WithoutUserGesture::~WithoutUserGesture() {
  // held_ makes each scope undo only its own increment.
  if (held_) --t_without_gesture;
}

bool WithoutUserGesture::active() { return t_without_gesture > 0; }

void Backend::open_external(const std::string& url) {
  if (WithoutUserGesture::active()) return;  // no click, no hand-off
  if constexpr (build::kDevProfile) {
    // The tests read what would have been handed on, one address a line, instead of launching.
    if (const char* record = std::getenv("LUMORA_DEV_OPENER_RECORD"); record && *record) {
      // Applies the address check before recording, so a refused address leaves no line.
      if (!openable_url(url)) return;
      if (FILE* f = _wfopen(wide(record).c_str(), L"ab")) {
        std::fprintf(f, "%s\n", url.c_str());
        std::fclose(f);
      }
      return;
    }
  }
  (void)open_with_default_handler(url);
}

void Backend::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  if (!services_->boxes) return;
  // Null when there is no main window, and the box then has no owner.
  HWND owner = hwnd_of(kMainWindowLabel);
  services_->boxes->show(box, owner, std::move(answer));
}

void Backend::post_to_ui(std::function<void()> work) { ui_->post(std::move(work)); }


std::unique_ptr<App> make_win32_app() {
  return std::make_unique<Backend>();
}

}  // namespace lumora::platform::win32
