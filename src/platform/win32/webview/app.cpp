/*
 * Runs the Windows side of a desktop shell that shows its pages in WebView2 views, all on one UI
 * thread with one message loop. A factory makes the Backend and publishes it in a global, build
 * claims the single instance and prepares window classes and the loader, and run calls the setup
 * hook and then dispatches messages until a quit. Work for the UI thread travels through a locked
 * queue that a hidden window drains. WebView2 answers asynchronously, so window creation pumps
 * messages in a nested loop while it waits, and hooks, closes and quits can happen in the middle
 * of it. The window map, guarded by its own mutex, links window handles to their shared state.
 */
#include "platform/win32/webview/win.hpp"
#include <dwmapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <utility>

#include "config/build_settings.hpp"
#include "platform/win32/sys/folders.hpp"
#include "platform/win32/sys/message_box.hpp"
#include "platform/win32/sys/monitors.hpp"
#include "platform/win32/sys/opener.hpp"
#include "platform/win32/resources.hpp"
#include "platform/win32/sys/single_instance.hpp"
#include "platform/win32/webview/backend.hpp"
#include "platform/win32/webview/logic/bridge_logic.hpp"
#include "platform/win32/webview/strings.hpp"
#include "platform/win32/webview/win32_app.hpp"

namespace lumora::platform::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"LumoraWindow";
constexpr wchar_t kQueueClass[] = L"LumoraUiQueue";
constexpr wchar_t kDisplayWatchClass[] = L"LumoraDisplayWatch";

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

// Formats the code as Windows documentation prints it: E_FAIL becomes 0x80004005. The text takes
// 11 of the 16 characters, counting the terminator.
std::string hresult_text(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// The folder of the running program, where WebView2Loader.dll is shipped.
std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // On truncation the call returns the full buffer size, so only a smaller count means the path
    // fitted. Otherwise the buffer doubles, 260 to 520 and on, and the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  // The separator is left out, so C:\Apps\Lumora\app.exe gives C:\Apps\Lumora and the caller adds
  // its own backslash.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == UiQueue::kWake) {
    // The pointer is stored only after the window exists, so messages sent during creation find
    // null here.
    if (auto* q = reinterpret_cast<UiQueue*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) q->drain();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Every window of the class belongs to the one backend of the process.
Backend* g_backend = nullptr;

// WM_DISPLAYCHANGE is broadcast to top-level windows only: a hidden one of its own hears it
// whether or not any shell window is open, and once per change.
LRESULT CALLBACK display_watch_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DISPLAYCHANGE) {
    if (auto* backend = reinterpret_cast<Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
      backend->monitors_changed();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// --- UI queue ------------------------------------------------------------------------------------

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

// Hands work to the UI thread. Before open and after close the work is dropped without being run,
// so a caller that waits for its effect needs another way to learn that the loop has ended.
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

// Runs items in posting order until the queue is empty, so one wake-up may serve several items and
// later wake-ups may find nothing to do.
void UiQueue::drain() {
  for (;;) {
    // The item is taken out under the lock but run without it. It may then post more work, or pump
    // messages and so enter drain again, without blocking on the mutex; the nested call simply
    // carries on with the next item.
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

// Must run on the thread that called open, because Windows lets only the creating thread destroy a
// window. closed_ is set under the lock, so no item can slip into the queue after the swap.
void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroying the dropped items can run destructors of whatever they captured. That happens
  // outside the lock so that such a destructor may itself call post.
  dropped.clear();
  if (hwnd_) DestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

// --- the loader ------------------------------------------------------------------------------------

// WebView2Loader.dll is loaded at run time from the program's own folder (never the search
// path), so a missing loader is one clear start-up error rather than the system's DLL box.
struct Backend::Loader {
  HMODULE module = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment = nullptr;
  decltype(&GetAvailableCoreWebView2BrowserVersionString) runtime_version = nullptr;
  // Unloading makes both function pointers invalid, so WebView2 objects have to be released before
  // this runs.
  ~Loader() {
    if (module) FreeLibrary(module);
  }
};

struct Backend::Services {
  std::unique_ptr<SingleInstance> single;
  std::unique_ptr<MessageBoxes> boxes;
};

Backend::Backend() : loader_(std::make_unique<Loader>()), services_(std::make_unique<Services>()) {}

// The order matters. Windows go first, while g_backend still leads window_proc to this object;
// env_ is released before COM shuts down; and the loader, being a member, is unloaded only after
// this body has finished.
Backend::~Backend() {
  destroy_all_windows();
  if (display_watch_) DestroyWindow(display_watch_);
  services_.reset();
  env_ = nullptr;
  ui_->close();
  // CoUninitialize has to balance the successful CoInitializeEx in build, on the same thread.
  if (built_) CoUninitialize();
  if (g_backend == this) g_backend = nullptr;
}

// Prepares everything that run needs, on the thread that will later run the loop. A second process
// gets LaunchRole::Secondary early, before any queue, window class or loader exists, and its hooks
// are not stored.
Result<LaunchRole> Backend::build(AppHooks hooks) {
  if (!valid_app_id(hooks.app_id)) return std::unexpected(std::string(kInvalidAppId));
  // WebView2 needs a single-threaded apartment with a message loop. S_FALSE, COM already started
  // on this thread, counts as success too and also needs its matching CoUninitialize, which built_
  // records.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return std::unexpected("COM could not start (" + hresult_text(hr) + ").");
  built_ = true;
  // Set before the first window is created, so that sizes and positions below are real pixels and
  // not values scaled by the system.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  auto claim = SingleInstance::claim(hooks.app_id, [this] {
    // hooks_ stays empty until the end of build and is emptied again after the loop, so a launch
    // signalled outside that span does nothing.
    if (hooks_.on_second_launch && !ended()) hooks_.on_second_launch();
  });
  if (!claim) return std::unexpected(claim.error());
  if ((*claim)->role() == SingleInstance::Role::Secondary) return LaunchRole::Secondary;
  // Keeping the claim in services_ holds the primary role beyond this function; restart_into gives
  // it up early.
  services_->single = std::move(*claim);

  if (!ui_->open(instance())) return std::unexpected(std::string("The UI queue could not start."));
  // The callback holds a copy of ui_ instead of the backend pointer, so posting an answer does not
  // go through the Backend.
  services_->boxes = std::make_unique<MessageBoxes>(
      [ui = ui_](std::function<void()> work) { ui->post(std::move(work)); });

  WNDCLASSEXW watch{sizeof watch};
  watch.lpfnWndProc = display_watch_proc;
  watch.hInstance = instance();
  watch.lpszClassName = kDisplayWatchClass;
  RegisterClassExW(&watch);
  // A real top-level window, not a message-only one, since message-only windows get no broadcasts.
  // It is never shown, and if it cannot be created the program goes on without display change
  // events.
  display_watch_ = CreateWindowExW(WS_EX_TOOLWINDOW, kDisplayWatchClass, L"", WS_POPUP, 0, 0, 0,
                                   0, nullptr, nullptr, instance(), nullptr);
  if (display_watch_)
    SetWindowLongPtrW(display_watch_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  WNDCLASSEXW wc{sizeof wc};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The program's own icon group, at the system's large-icon size (32 where it says nothing).
  int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
  icon_ = static_cast<HICON>(LoadImageW(instance(), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                        cx > 0 ? cx : 32, cy > 0 ? cy : 32, LR_DEFAULTCOLOR));
  wc.hIcon = icon_;
  wc.hIconSm = icon_;
  wc.lpszClassName = kWindowClass;
  // A class left from an earlier registration in this process is accepted, as it can be used just
  // the same.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(std::string("The window class could not be registered."));

  std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
  // With a full path this flag makes the DLL's own folder the first place to look for its
  // dependencies. A failed load is not reported here; ensure_environment reports it when the first
  // window is wanted.
  loader_->module = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader_->module) {
    // Going through void* avoids a direct cast between unrelated function pointer types, which
    // compilers warn about.
    loader_->create_environment = reinterpret_cast<decltype(loader_->create_environment)>(
        reinterpret_cast<void*>(
            GetProcAddress(loader_->module, "CreateCoreWebView2EnvironmentWithOptions")));
    loader_->runtime_version = reinterpret_cast<decltype(loader_->runtime_version)>(
        reinterpret_cast<void*>(
            GetProcAddress(loader_->module, "GetAvailableCoreWebView2BrowserVersionString")));
  }
  // Stored last, so hooks cannot fire from a build that is still under way or has failed.
  hooks_ = std::move(hooks);
  return LaunchRole::Primary;
}

// Waits for an asynchronous result without blocking the thread that has to deliver it. It
// dispatches every kind of message meanwhile, so windows may close and queued work may run before
// it returns; callers must check their state again. False means that a quit arrived or GetMessageW
// failed before done became true.
bool Backend::pump_until(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      // The loop was asked to end: leave that to the outer loop.
      quit_seen_in_pump_ = true;
      // GetMessageW has removed WM_QUIT from the queue, so it is posted again; without this the
      // outer loop would keep waiting.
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
  // A quit requested before run skips both setup and the loop and goes straight to the tear-down.
  if (!quit_requested_.load() && hooks_.setup) {
    auto ok = hooks_.setup();
    if (!ok) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
      std::fflush(stderr);
      // Marks the end before the windows are destroyed, so that losing the last one does not ask
      // for another quit.
      end_loop(1);
      destroy_all_windows();
      if (display_watch_) DestroyWindow(display_watch_);
      display_watch_ = nullptr;
      ui_->close();
      hooks_ = AppHooks{};
      return 1;
    }
  }
  // Checked again because setup may have asked to quit.
  if (!quit_requested_.load()) {
    MSG msg;
    // Stops at 0 for WM_QUIT and at -1 for an error. The code carried by WM_QUIT is ignored; the
    // result comes from exit_status_.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  ended_ = true;
  // The hooks are still in place here, so the Destroyed events reach the program. They are cleared
  // only afterwards, which also frees what they captured.
  destroy_all_windows();
  if (display_watch_) DestroyWindow(display_watch_);
  display_watch_ = nullptr;
  ui_->close();
  if (services_->boxes) services_->boxes->close_all();
  hooks_ = AppHooks{};
  return exit_status_.load();
}

void Backend::monitors_changed() {
  if (!ended() && hooks_.on_monitors_changed) hooks_.on_monitors_changed();
}

// Ends the application without posting WM_QUIT, for the case where the main loop never starts. If
// a quit was requested earlier, its status is kept.
void Backend::end_loop(int status) {
  bool expected = false;
  if (quit_requested_.compare_exchange_strong(expected, true)) exit_status_ = status;
  ended_ = true;
}

// The first request wins: quit(3) followed by quit(0) leaves 3 as the exit status.
void Backend::quit(int status) {
  bool expected = false;
  if (!quit_requested_.compare_exchange_strong(expected, true)) return;
  exit_status_ = status;
  // PostQuitMessage acts on the calling thread's queue, so it has to be run by the UI thread. Work
  // posted earlier gets its turn first.
  ui_->post([] { PostQuitMessage(0); });
}

// Starts the given program and then quits. An empty path only quits. The lambda copies the path,
// so it does not depend on the caller's argument.
Result<> Backend::restart_into(const std::filesystem::path& program) {
  auto start = [this, program]() -> Result<> {
    if (program.empty()) {  // the waiting installer starts the new version once we have ended
      quit(0);
      return {};
    }
    // The claim must go before the new process starts, or that process would find this one still
    // primary and take the secondary role.
    if (services_->single) services_->single->release();
    // The quotes keep a path with spaces, such as one under C:\Program Files, together as the
    // first argument. CreateProcessW may write to the command line, so it gets a modifiable
    // string.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
      return std::unexpected("The new version could not be started (error " +
                             std::to_string(GetLastError()) + ").");
    // Closing the handles does not end the new process; it only gives up this process's references
    // to it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    quit(0);
    return {};
  };
  return on_ui<Result<>>(start, std::unexpected(std::string(kAppEnded)));
}

void Backend::destroy_all_windows() {
  // DestroyWindow sends WM_DESTROY before it returns, and window_destroyed then takes the same
  // lock and erases from the map. The handles are therefore copied first and the lock released.
  std::vector<HWND> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [hwnd, state] : windows_) all.push_back(hwnd);
  }
  for (HWND hwnd : all)
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
}

// --- windows -------------------------------------------------------------------------------------

std::shared_ptr<WindowState> Backend::state_of(HWND hwnd) {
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
  auto handle = make_window_handle(*this, state_of(state.hwnd));
  if (handle) hooks_.on_window_event(*handle, event);
}

// Runs inside WM_DESTROY. The map entry stays until the hook has returned, so the hook can still
// find the window by its label; the local shared pointer keeps the state alive after the erase.
void Backend::window_destroyed(HWND hwnd) {
  std::shared_ptr<WindowState> state;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    state = it->second;
  }
  if (state->controller) state->controller->Close();
  if (hooks_.on_window_event) {
    auto handle = make_window_handle(*this, state);
    // Called without the lock, because the hook may call back into methods that take it.
    hooks_.on_window_event(*handle, WindowEvent::Destroyed);
  }
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(hwnd);
    last = windows_.empty();
  }
  state->view = nullptr;
  state->controller = nullptr;
  // A null hwnd tells holders of the state, among them a create_on_ui still waiting further up the
  // stack, that the window has gone.
  state->hwnd = nullptr;
  if (last && !ended()) quit(0);  // the last window has gone
}

// Creates the shared browser environment when the first window needs it and reuses it for later
// ones. All ways to fail come back as text for the user.
Result<> Backend::ensure_environment() {
  if (env_) return {};
  if (!loader_->module || !loader_->create_environment)
    return std::unexpected(std::string(
        "WebView2Loader.dll was not found beside the program; reinstall Lumora."));
  if (loader_->runtime_version) {
    wchar_t* version = nullptr;
    HRESULT hr = loader_->runtime_version(nullptr, &version);
    std::string text = take_co_string(version);
    // An empty version counts as a missing runtime even when the call itself succeeds.
    if (FAILED(hr) || text.empty())
      return std::unexpected(
          "The Microsoft Edge WebView2 Runtime is not installed (" + hresult_text(hr) +
          "). Install it from Microsoft, then start Lumora again.");
  }
  // The browser profile (cookies, caches) is machine-bound data: local, not roaming, AppData.
  auto base = local_app_data();
  if (!base) return std::unexpected(base.error());
  std::filesystem::path data = *base / std::string(build::kAppId) / "EBWebView";
  bool done = false;
  HRESULT result = E_FAIL;
  auto on_done = handler<CoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&, this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        result = hr;
        if (SUCCEEDED(hr) && env) env_ = Com<ICoreWebView2Environment>::ref(env);
        done = true;
        return S_OK;
      });
  // The return value only says whether the start was accepted. The outcome arrives later through
  // on_done, in result, which starts as E_FAIL so that it does not read as success too soon.
  HRESULT hr = loader_->create_environment(nullptr, data.c_str(), nullptr, on_done.get());
  if (FAILED(hr))
    return std::unexpected("The WebView2 runtime could not be started (" + hresult_text(hr) +
                           ").");
  if (!pump_until([&] { return done; })) return std::unexpected(std::string(kAppEnded));
  if (FAILED(result) || !env_)
    return std::unexpected("The WebView2 runtime could not be started (" +
                           hresult_text(result) + ").");
  return {};
}

Result<std::shared_ptr<Window>> Backend::create_window(const WindowOptions& options) {
  std::function<Result<std::shared_ptr<Window>>()> fn = [&] {
    // options is captured by reference, so on_ui must be finished with fn before this method
    // returns.
    return create_on_ui(options, nullptr);
  };
  return on_ui<Result<std::shared_ptr<Window>>>(fn, std::unexpected(std::string(kAppEnded)));
}

// Builds the window hidden, attaches the web view and waits for the start-up script, and only then
// loads a page and shows the window. opened_by is null for an ordinary window and set when a page
// asked for a new one. Labels must be unique among open windows.
Result<std::shared_ptr<Window>> Backend::create_on_ui(
    const WindowOptions& options, ICoreWebView2NewWindowRequestedEventArgs* opened_by) {
  if (ended() || quit_requested_.load()) return std::unexpected(std::string(kAppEnded));
  if (find_window(options.label)) return std::unexpected(window_exists_text(options.label));
  if (auto env = ensure_environment(); !env) return std::unexpected(env.error());

  DWORD style = options.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  // Without these two bits the user can neither drag the border nor maximise the window.
  if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  DWORD ex_style = options.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (options.always_on_top) ex_style |= WS_EX_TOPMOST;

  // Placement: the monitor it will start on gives the DPI that turns logical into physical.
  POINT anchor{0, 0};
  if (options.outer_position) anchor = {options.outer_position->x, options.outer_position->y};
  HMONITOR monitor = MonitorFromPoint(anchor, MONITOR_DEFAULTTOPRIMARY);
  UINT dpi_x = 96, dpi_y = 96;
  GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y);
  LogicalSize inner = options.inner_size.value_or(LogicalSize{800, 600});
  RECT box{0, 0, static_cast<LONG>(webview::to_physical(inner.width, dpi_x)),
           static_cast<LONG>(webview::to_physical(inner.height, dpi_x))};
  // Grows the client area by the frame, so left and top can turn negative and the outer size has
  // to be taken as a difference. At 144 DPI the default 800 by 600 is 1200 by 900 pixels before
  // the frame is added.
  AdjustWindowRectExForDpi(&box, style, FALSE, ex_style, dpi_x);
  int width = box.right - box.left, height = box.bottom - box.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  // Centring takes precedence over outer_position, which then only helps to choose the monitor.
  // rcWork leaves out the taskbar.
  if (options.centered) {
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(monitor, &mi);
    auto r = webview::centered_in({mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom},
                                  static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    x = r.left;
    y = r.top;
  } else if (options.outer_position) {
    x = webview::to_physical(options.outer_position->x, dpi_x);
    y = webview::to_physical(options.outer_position->y, dpi_x);
  }

  auto state = std::make_shared<WindowState>();
  state->backend = this;
  state->label = options.label;
  state->options = options;
  if (options.min_inner_size)
    state->min_inner = PhysicalSize{webview::to_physical(options.min_inner_size->width, dpi_x),
                                    webview::to_physical(options.min_inner_size->height, dpi_x)};
  HWND hwnd = CreateWindowExW(ex_style, kWindowClass, wide(options.title).c_str(), style, x, y,
                              width, height, nullptr, nullptr, instance(), nullptr);
  if (!hwnd)
    return std::unexpected("The window could not be created (error " +
                           std::to_string(GetLastError()) + ").");
  state->hwnd = hwnd;
  {
    std::lock_guard lock(windows_mutex_);
    // From here on window_proc finds the state; messages sent during CreateWindowExW went to the
    // default handling.
    windows_[hwnd] = state;
  }
  if (options.transparent) {
    // The system backdrop where Windows 11 offers it; elsewhere the call fails and is ignored.
    int backdrop = 2;  // DWMSBT_MAINWINDOW
    DwmSetWindowAttribute(hwnd, 38 /* DWMWA_SYSTEMBACKDROP_TYPE */, &backdrop, sizeof backdrop);
  }

  // The web view. Its failure takes the window with it, before anything was shown.
  bool done = false;
  HRESULT result = E_FAIL;
  auto on_done = handler<CoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [&, state](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        result = hr;
        if (SUCCEEDED(hr) && controller)
          state->controller = Com<ICoreWebView2Controller>::ref(controller);
        done = true;
        return S_OK;
      });
  HRESULT hr = env_->CreateCoreWebView2Controller(hwnd, on_done.get());
  bool pumped = SUCCEEDED(hr) && pump_until([&] { return done; });
  if (FAILED(hr) || !pumped || FAILED(result) || !state->controller ||
      FAILED(state->controller->get_CoreWebView2(state->view.put())) || !state->view) {
    // Goes through window_destroyed, which removes the map entry and clears the state. The branch
    // below then tells an ending application from a WebView2 failure.
    DestroyWindow(hwnd);
    if (!pumped && SUCCEEDED(hr)) return std::unexpected(std::string(kAppEnded));
    return std::unexpected("The web view could not be created (" +
                           hresult_text(FAILED(hr) ? hr : result) + ").");
  }
  RECT client;
  GetClientRect(hwnd, &client);
  state->controller->put_Bounds(client);
  attach_web_view(*this, state);
  // No document may start before the bridge and bootstrap script are registered.
  auto script = state->script;
  bool registered = pump_until([&] { return script->done; });
  // The user may have closed the window during the wait. This is tested before anything else uses
  // hwnd, which would no longer be valid.
  if (!state->hwnd) return std::unexpected(std::string(kWindowGone));
  if (!registered || FAILED(script->result)) {
    DestroyWindow(hwnd);
    if (!registered) return std::unexpected(std::string(kAppEnded));
    return std::unexpected("The web view could not be set up (" + hresult_text(script->result) +
                           ").");
  }

  if (opened_by) {
    // The page that asked for it gets this view as its new window; WebView2 loads the address.
    opened_by->put_NewWindow(state->view.get());
    opened_by->put_Handled(TRUE);
    serve_local_origin(*this, *state);
  } else {
    serve_local_origin(*this, *state);
    state->view->Navigate(wide(options.url).c_str());
  }

  auto handle = make_window_handle(*this, state);
  if (hooks_.on_window_event) hooks_.on_window_event(*handle, WindowEvent::Created);
  // The Created hook may have destroyed the window, which also clears the controller used below.
  if (!state->hwnd) return std::unexpected(std::string(kWindowGone));
  // Done while the window is still hidden, so it does not appear at its normal size first.
  if (options.fullscreen) (void)handle->set_fullscreen(true);
  if (options.visible) {
    ShowWindow(hwnd, options.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (options.focus) SetForegroundWindow(hwnd);
    state->controller->put_IsVisible(TRUE);
  }
  return handle;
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
  return app_data_dir(app_id);  // the same roaming folder as the data
}

Result<std::filesystem::path> Backend::downloads_dir() { return downloads_folder(); }

void Backend::open_external(const std::string& url) { (void)open_with_default_handler(url); }

void Backend::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  // Without a successful build there is nothing to show the box, and answer is not called.
  if (!services_->boxes) return;
  // Null when no main window is open.
  HWND owner = hwnd_of(kMainWindowLabel);
  services_->boxes->show(box, owner, std::move(answer));
}

void Backend::post_to_ui(std::function<void()> work) { ui_->post(std::move(work)); }

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Backend* backend = g_backend;
  // The shared pointer keeps the state alive for the whole message, even when a hook destroys the
  // window on the way.
  std::shared_ptr<WindowState> state = backend ? backend->state_of(hwnd) : nullptr;
  if (state) {
    switch (msg) {
      case WM_SIZE:
        if (state->controller) {
          RECT client;
          GetClientRect(hwnd, &client);
          state->controller->put_Bounds(client);
          // A minimised window hides its web view, which lets the browser cut down on rendering;
          // restoring it makes the view visible again.
          state->controller->put_IsVisible(wp != SIZE_MINIMIZED);
        }
        backend->window_event(*state, WindowEvent::Resized);
        return 0;
      case WM_MOVE:
        // WebView2 needs this to place its own pop-ups, such as drop-down lists, correctly after
        // the parent has moved.
        if (state->controller) state->controller->NotifyParentWindowPositionChanged();
        backend->window_event(*state, WindowEvent::Moved);
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE) {
          // Passes keyboard focus on to the page; otherwise the frame window would keep it and
          // typing would not reach the view.
          if (state->controller) state->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
          backend->window_event(*state, WindowEvent::Focused);
        }
        return 0;
      case WM_GETMINMAXINFO:
        if (state->min_inner) {
          RECT box{0, 0, static_cast<LONG>(state->min_inner->width),
                   static_cast<LONG>(state->min_inner->height)};
          // Windows wants the smallest outer size, while the option gives the client area, so the
          // frame for the current style and DPI is added.
          AdjustWindowRectExForDpi(&box, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                                   FALSE, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)),
                                   GetDpiForWindow(hwnd));
          auto* info = reinterpret_cast<MINMAXINFO*>(lp);
          info->ptMinTrackSize = {box.right - box.left, box.bottom - box.top};
        }
        return 0;
      case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        // Windows suggests a rectangle fitted to the new DPI. Applying it leads to WM_SIZE, which
        // resizes the web view.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        // Erases the map entry, so later messages for this handle, such as WM_NCDESTROY, go to
        // DefWindowProcW.
        backend->window_destroyed(hwnd);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::unique_ptr<App> make_win32_app() {
  auto backend = std::make_unique<Backend>();
  // Must be set before the first window is created, since window_proc reaches the backend only
  // through this pointer. The destructor clears it only if it still points to the same object.
  g_backend = backend.get();
  return backend;
}

}  // namespace lumora::platform::win32
