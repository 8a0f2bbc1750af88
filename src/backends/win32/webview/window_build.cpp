// Turning WindowOptions into a native window around a WebView2 controller, and the window
// class whose procedure carries the window's events to the backend.
#include "backends/win32/webview/win.hpp"
#include <dwmapi.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <vector>

#include "backends/win32/resources.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

// Registration and CreateWindowExW find each other through this name, so both must use it.
constexpr wchar_t kWindowClass[] = L"LumoraWindow";

// Each window carries its backend from its first message on (CreateWindowExW's parameter).
LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_NCCREATE, such as the first WM_GETMINMAXINFO, find no backend
  // and get the default handling. This message also goes on to DefWindowProcW, which has to accept
  // it for creation to continue.
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* backend = reinterpret_cast<Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The window enters windows_ only after CreateWindowExW has returned, so messages sent during
  // creation have no state to work on. The shared pointer keeps the state alive until the handler
  // returns, even if the window is destroyed on the way.
  std::shared_ptr<WindowState> state = backend ? backend->state_of(hwnd) : nullptr;
  if (state) {
    switch (msg) {
      case WM_SIZE:
        if (state->controller) {
          RECT client;
          GetClientRect(hwnd, &client);
          state->controller->put_Bounds(client);
          // A minimised window turns its web view off, and the WM_SIZE sent on restoring turns it
          // on again.
          state->controller->put_IsVisible(wp != SIZE_MINIMIZED);
        }
        backend->window_event(*state, WindowEvent::Resized);
        return 0;
      case WM_MOVE:
        // The web view cannot see its parent move; without this call, things it places on the
        // screen, such as drop-down lists, could open at the old spot.
        if (state->controller) state->controller->NotifyParentWindowPositionChanged();
        backend->window_event(*state, WindowEvent::Moved);
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE) {
          // Passes the keyboard on to the page, since activation alone would leave it with the
          // host window.
          if (state->controller) state->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
          backend->window_event(*state, WindowEvent::Focused);
        }
        return 0;
      case WM_GETMINMAXINFO:
        if (state->min_inner) {
          RECT box{0, 0, static_cast<LONG>(state->min_inner->width),
                   static_cast<LONG>(state->min_inner->height)};
          // ptMinTrackSize is an outer size while min_inner is a client size, so the current frame
          // is added on each request.
          AdjustWindowRectExForDpi(&box, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                                   FALSE, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)),
                                   GetDpiForWindow(hwnd));
          auto* info = reinterpret_cast<MINMAXINFO*>(lp);
          info->ptMinTrackSize = {box.right - box.left, box.bottom - box.top};
        }
        return 0;
      case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        // Windows suggests a box suited to the new DPI. Taking it leads to a WM_SIZE, which fits
        // the web view to the new client area.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        backend->window_destroyed(hwnd);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}


}  // namespace

bool register_window_class(HICON icon) {
  WNDCLASSEXW wc{sizeof wc};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = this_module();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.lpszClassName = kWindowClass;
  // Registering again in the same process fails with this error, which is fine because the class
  // is there. GetLastError is read only after a failure.
  return RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

Result<std::shared_ptr<Window>> Backend::create_window(const WindowOptions& options) {
  // The options are captured by reference, so on_ui has to be done with fn before it returns.
  std::function<Result<std::shared_ptr<Window>>()> fn = [&] {
    return create_on_ui(options, nullptr);
  };
  return on_ui<Result<std::shared_ptr<Window>>>(fn, std::unexpected(std::string(kAppEnded)));
}

// Runs on the UI thread. The window is created hidden, gets its view and its content, and is shown
// last; the failures after CreateWindowExW leave no window behind. Messages are pumped while the
// view is made, so the window can be closed or the app ended in between, which is why hwnd is
// checked again.
Result<std::shared_ptr<Window>> Backend::create_on_ui(
    const WindowOptions& options, ICoreWebView2NewWindowRequestedEventArgs* opened_by) {
  if (ended() || quit_requested_.load()) return std::unexpected(std::string(kAppEnded));
  if (find_window(options.label)) return std::unexpected(window_exists_text(options.label));
  if (auto env = ensure_environment(); !env) return std::unexpected(env.error());

  DWORD style = options.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  DWORD ex_style = options.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  if (options.always_on_top) ex_style |= WS_EX_TOPMOST;

  // Placement: the monitor it will start on gives the DPI that turns logical into physical.
  POINT anchor{0, 0};
  if (options.outer_position) anchor = {options.outer_position->x, options.outer_position->y};
  HMONITOR monitor = MonitorFromPoint(anchor, MONITOR_DEFAULTTOPRIMARY);
  // 96 DPI, a scale of one, stays in force if the query fails. At 144 DPI the default 800 x 600
  // comes to 1200 x 900 before the frame is added.
  UINT dpi_x = 96, dpi_y = 96;
  GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y);
  LogicalSize inner = options.inner_size.value_or(LogicalSize{800, 600});
  RECT box{0, 0, static_cast<LONG>(webview::to_physical(inner.width, dpi_x)),
           static_cast<LONG>(webview::to_physical(inner.height, dpi_x))};
  AdjustWindowRectExForDpi(&box, style, FALSE, ex_style, dpi_x);
  int width = box.right - box.left, height = box.bottom - box.top;
  // Windows picks the spot for a window with a frame; for a WS_POPUP window it takes this value as
  // 0, 0.
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  // Centring wins over a given position, which then only decides the monitor. The outer box is
  // centred in the work area, clear of the taskbar.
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
  // A copy is kept because set_decorations and recover_views need the options long after this
  // call.
  state->options = options;
  if (options.min_inner_size)
    state->min_inner = PhysicalSize{webview::to_physical(options.min_inner_size->width, dpi_x),
                                    webview::to_physical(options.min_inner_size->height, dpi_x)};
  HWND hwnd = CreateWindowExW(ex_style, kWindowClass, wide(options.title).c_str(), style, x, y,
                              width, height, nullptr, nullptr, this_module(), this);
  if (!hwnd)
    return std::unexpected("The window could not be created (error " +
                           std::to_string(GetLastError()) + ").");
  state->hwnd = hwnd;
  {
    // The lock covers just the insertion; it must not be held while make_view pumps messages,
    // whose handlers look the window up.
    std::lock_guard lock(windows_mutex_);
    windows_[hwnd] = state;
  }
  if (options.transparent) {
    // The system backdrop where Windows 11 offers it; elsewhere the call fails and is ignored.
    int backdrop = 2;  // DWMSBT_MAINWINDOW
    DwmSetWindowAttribute(hwnd, 38 /* DWMWA_SYSTEMBACKDROP_TYPE */, &backdrop, sizeof backdrop);
  }

  // The web view. Its failure takes the window with it, before anything was shown.
  if (auto made = make_view(state); !made) {
    // The user may have closed the window while make_view was pumping, and then there is nothing
    // left to destroy.
    if (state->hwnd) DestroyWindow(hwnd);
    return std::unexpected(made.error());
  }

  if (opened_by) {
    // The page that asked for it gets this view as its new window; WebView2 loads the address.
    // The runtime refuses it when the opener has gone meanwhile: no blank window is left.
    HRESULT handed = opened_by->put_NewWindow(state->view.get());
    // Set even when the hand-over failed, so that the runtime does not open a window of its own
    // instead.
    opened_by->put_Handled(TRUE);
    if (FAILED(handed)) {
      DestroyWindow(hwnd);
      return std::unexpected("The new window could not be handed to its page (" +
                             hresult_text(handed) + ").");
    }
  }
  if (auto served = serve_local_origin(*this, *state); !served) {
    DestroyWindow(hwnd);
    return std::unexpected(served.error());
  }
  // The local origin is served before this, so that the first request can already be answered.
  if (!opened_by) state->view->Navigate(wide(options.url).c_str());

  auto handle = make_window_handle(*this, state);
  if (hooks_.on_window_event) hooks_.on_window_event(*handle, WindowEvent::Created);
  // The hook above may have closed the window it was just told about.
  if (!state->hwnd) return std::unexpected(std::string(kWindowGone));
  // Done while the window is still hidden, so it does not appear at its normal size first. A
  // failure here does not undo the creation.
  if (options.fullscreen) (void)handle->set_fullscreen(true);
  if (options.visible) {
    ShowWindow(hwnd, options.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (options.focus) SetForegroundWindow(hwnd);
    state->controller->put_IsVisible(TRUE);
  }
  return handle;
}

// Turns WebView2's asynchronous creation into a plain call by pumping messages until the
// completion handler has run. On success the state holds a controller and a view sized to the
// window, with the scripts registered but no page loaded.
Result<> Backend::make_view(const std::shared_ptr<WindowState>& state) {
  HWND hwnd = state->hwnd;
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
  // Pumping starts only if the request was accepted; after a refusal the handler would not come
  // and done would stay false.
  bool pumped = SUCCEEDED(hr) && pump_until([&] { return done; });
  if (FAILED(hr) || !pumped || FAILED(result) || !state->controller ||
      FAILED(state->controller->get_CoreWebView2(state->view.put())) || !state->view) {
    if (!pumped && SUCCEEDED(hr)) return std::unexpected(std::string(kAppEnded));
    // A refused request has its reason in hr; otherwise the reason is the one the completion
    // handler received.
    return std::unexpected("The web view could not be created (" +
                           hresult_text(FAILED(hr) ? hr : result) + ").");
  }
  if (!state->hwnd) return std::unexpected(std::string(kWindowGone));
  RECT client;
  GetClientRect(hwnd, &client);
  // A WM_SIZE that came before the controller existed could not size the view, so its first bounds
  // are set here.
  state->controller->put_Bounds(client);
  attach_web_view(*this, state);
  // No document may start before the bridge and bootstrap script are registered.
  auto script = state->script;
  bool registered = pump_until([&] { return script->done; });
  if (!state->hwnd) return std::unexpected(std::string(kWindowGone));
  if (!registered) return std::unexpected(std::string(kAppEnded));
  if (FAILED(script->result))
    return std::unexpected("The web view could not be set up (" + hresult_text(script->result) +
                           ").");
  return {};
}

void Backend::browser_process_exited() {
  // The windows share one environment, so the end of its browser process can be reported more than
  // once; the flag lets the first report start the recovery and drops the others.
  if (recovery_posted_ || ended()) return;
  recovery_posted_ = true;
  // Not inside the dead view's own event: the views it raised it on are released below.
  post_to_ui([this] { recover_views(); });
}

// Closes every dead view before the shared environment is replaced, then gives each remaining
// window a new view at its old address.
void Backend::recover_views() {
  std::vector<std::shared_ptr<WindowState>> all;
  {
    // The loops work on a copy, because making views pumps messages and failures destroy windows,
    // both of which can change windows_.
    std::lock_guard lock(windows_mutex_);
    for (auto& [hwnd, state] : windows_) all.push_back(state);
  }
  // Where each window was: the dead view still tells its last address.
  std::vector<std::string> where;
  for (auto& state : all) {
    where.push_back(view_source(state->view.get()));
    if (state->controller) state->controller->Close();
    state->view = nullptr;
    state->controller = nullptr;
    ++state->document;  // no answer meant for the dead view reaches the new one
  }
  env_ = nullptr;
  auto env = ensure_environment();
  // Reset before the new views are made, so that another exit of the browser process can start a
  // new recovery.
  recovery_posted_ = false;
  if (!env) {
    // An app that is ending is no failure, so it gets neither a message nor exit code 1.
    if (env.error() == kAppEnded) return;
    std::fprintf(stderr, "The web view stopped and could not be started again: %s\n",
                 env.error().c_str());
    std::fflush(stderr);
    quit(1);
    return;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    auto& state = all[i];
    // Windows may have closed while an earlier one was being rebuilt. The index still matches,
    // since all and where are filled in the same order and do not change.
    if (!state->hwnd || ended()) continue;
    auto made = make_view(state);
    if (made) made = serve_local_origin(*this, *state);
    if (!made) {
      std::fprintf(stderr, "[webview] %s: %s\n", state->label.c_str(), made.error().c_str());
      // One window's failure closes that window only; the others are still recovered.
      if (state->hwnd) DestroyWindow(state->hwnd);
      continue;
    }
    // A hidden or minimised window keeps its view off; show() or the WM_SIZE on restoring turns it
    // on.
    state->controller->put_IsVisible(IsWindowVisible(state->hwnd) && !IsIconic(state->hwnd));
    // As after a renderer crash: the same address once, then the crashed page.
    std::string target = where[i].empty() ? state->options.url : where[i];
    if (state->options.hooks.web_process_ended) {
      auto after = state->options.hooks.web_process_ended(where[i]);
      // A reload request wins over an address: with reload false and a non-empty load the window
      // goes to load, and in the other cases it keeps its old address.
      if (!after.reload && !after.load.empty()) target = after.load;
    }
    state->view->Navigate(wide(target).c_str());
  }
}

}  // namespace lumora::platform::win32
