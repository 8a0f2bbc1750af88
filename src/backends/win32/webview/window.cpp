/*
 * Gives callers on other threads a handle to a native window whose work is done on the UI thread.
 * The methods that touch the window wrap their step in request (actions) or query (reads); both
 * hand it to the backend's on_ui, and the step first checks that the window still exists. The
 * handle shares the WindowState, so it can outlive the window: actions then return kWindowGone and
 * reads return an empty value. The free functions on top do the full-screen and placement work and
 * are called from inside those steps, so they expect a live hwnd.
 */
#include "backends/win32/webview/win.hpp"

#include <algorithm>

#include "backends/win32/sys/monitors.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

using Done = Result<>;

Done gone() { return std::unexpected(std::string(kWindowGone)); }

DWORD style_of(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }
DWORD ex_style_of(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)); }

// Borderless over `area`; what is left behind (style, box, maximised) is kept for leaving full
// screen once, however often the window moves between monitors meanwhile.
void cover(WindowState& s, const RECT& area) {
  // A window already full screen skips the saving; otherwise moving to a second monitor would
  // store the borderless style and the first monitor's box as the state to return to.
  if (!s.fullscreen) {
    s.saved_style = GetWindowLongPtrW(s.hwnd, GWL_STYLE);
    s.saved_maximized = IsZoomed(s.hwnd);
    GetWindowRect(s.hwnd, &s.saved_rect);
    SetWindowLongPtrW(s.hwnd, GWL_STYLE, (s.saved_style & ~WS_OVERLAPPEDWINDOW) | WS_POPUP);
  }
  // SWP_FRAMECHANGED makes the style set above take effect on the frame. RECT's right and bottom
  // are exclusive, so a monitor from 1920 to 3840 gives a width of 1920.
  SetWindowPos(s.hwnd, HWND_TOP, area.left, area.top, area.right - area.left,
               area.bottom - area.top, SWP_FRAMECHANGED | SWP_NOACTIVATE);
  s.fullscreen = true;
}

// Back from full screen to the style, box and maximised state it left.
void uncover(WindowState& s) {
  // The style comes before the box, so that the frame recalculation in SetWindowPos already uses
  // the restored borders. The saved fields hold values only after cover has run.
  SetWindowLongPtrW(s.hwnd, GWL_STYLE, s.saved_style);
  const RECT& r = s.saved_rect;
  SetWindowPos(s.hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOACTIVATE);
  if (s.saved_maximized) ShowWindow(s.hwnd, SW_MAXIMIZE);
  s.fullscreen = false;
}

// Full screen on the listed monitor of that name and corner, or where the window is when none
// matches.
void cover_monitor(WindowState& s, const std::vector<Monitor>& listed, const Monitor& monitor) {
  RECT area;
  if (auto r = webview::listed_monitor_rect(listed, monitor)) {
    area = RECT{r->left, r->top, r->right, r->bottom};
  } else {
    // GetMonitorInfoW needs the structure's size filled in beforehand. rcMonitor is the whole
    // monitor, including the part under the taskbar, which rcWork would leave out.
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    area = mi.rcMonitor;
  }
  cover(s, area);
}

// The web view has a visibility flag of its own beside the window's, so both are set. The
// controller is null while the view is being made or replaced.
void show_state(WindowState& s) {
  ShowWindow(s.hwnd, SW_SHOW);
  if (s.controller) s.controller->put_IsVisible(TRUE);
}

// The outer box's corner moved to `p`, and the client area sized to `size`.
void move_and_size(WindowState& s, PhysicalPoint p, PhysicalSize size) {
  // SetWindowPos takes outer sizes, so the client size is grown by the frame. If the frame takes 8
  // pixels left, right and below and 31 on top, 800 x 600 becomes the box -8, -31, 808, 608 and so
  // 816 x 639.
  RECT box{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
  AdjustWindowRectExForDpi(&box, style_of(s.hwnd), FALSE, ex_style_of(s.hwnd),
                           GetDpiForWindow(s.hwnd));
  SetWindowPos(s.hwnd, nullptr, p.x, p.y, box.right - box.left, box.bottom - box.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// Mixes the outer corner with the client size, the same pair move_and_size takes, so a reported
// place can be given back to it unchanged.
WindowPlace place_of(WindowState& s) {
  RECT outer, client;
  GetWindowRect(s.hwnd, &outer);
  GetClientRect(s.hwnd, &client);
  return WindowPlace{IsWindowVisible(s.hwnd) != FALSE, s.fullscreen,
                     PhysicalPoint{outer.left, outer.top},
                     PhysicalSize{static_cast<uint32_t>(client.right - client.left),
                                  static_cast<uint32_t>(client.bottom - client.top)}};
}

class WindowHandle final : public Window {
 public:
  WindowHandle(Backend& backend, std::shared_ptr<WindowState> state)
      : backend_(backend), state_(std::move(state)), label_(state_->label) {}

  const std::string& label() const override { return label_; }
  // A null hwnd marks a window that is gone. This and label() answer on the calling thread,
  // without a trip to the UI thread.
  bool alive() const override { return state_->hwnd != nullptr; }

  Done show() override {
    return request([](WindowState& s) -> Done {
      show_state(s);
      return {};
    });
  }
  Done hide() override {
    return request([](WindowState& s) -> Done {
      ShowWindow(s.hwnd, SW_HIDE);
      return {};
    });
  }
  Done focus() override {
    return request([](WindowState& s) -> Done {
      SetForegroundWindow(s.hwnd);
      SetFocus(s.hwnd);
      return {};
    });
  }
  Done unminimize() override {
    return request([](WindowState& s) -> Done {
      // SW_RESTORE would also bring a maximised window back to its normal size, so it is sent only
      // to a minimised one.
      if (IsIconic(s.hwnd)) ShowWindow(s.hwnd, SW_RESTORE);
      return {};
    });
  }
  Done set_outer_position(PhysicalPoint p) override {
    return request([p](WindowState& s) -> Done {
      SetWindowPos(s.hwnd, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return {};
    });
  }
  Done set_inner_size(PhysicalSize size) override {
    // Refused before the trip to the UI thread, so a zero size leaves the window untouched.
    if (size.width == 0 || size.height == 0)
      return std::unexpected(std::string("A window cannot be made zero pixels wide or high."));
    return request([size](WindowState& s) -> Done {
      RECT box{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
      AdjustWindowRectExForDpi(&box, style_of(s.hwnd), FALSE, ex_style_of(s.hwnd),
                               GetDpiForWindow(s.hwnd));
      SetWindowPos(s.hwnd, nullptr, 0, 0, box.right - box.left, box.bottom - box.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return {};
    });
  }
  // Full screen is borderless and covers the monitor that holds the window.
  Done set_fullscreen(bool on) override {
    return request([on](WindowState& s) -> Done {
      // Leaving full screen without having entered it would apply a style and box that were never
      // saved.
      if (on == s.fullscreen) return {};
      if (on) {
        MONITORINFO mi{sizeof mi};
        GetMonitorInfoW(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST), &mi);
        cover(s, mi.rcMonitor);
      } else {
        uncover(s);
      }
      return {};
    });
  }
  // On the listed monitor of that name and corner, or where the window is when none matches;
  // a window already full screen moves over.
  Done set_fullscreen_on(const Monitor& monitor) override {
    auto listed = list_monitors();
    return request([monitor, listed = std::move(listed)](WindowState& s) -> Done {
      cover_monitor(s, listed, monitor);
      return {};
    });
  }
  // One trip: the monitors are listed on the UI thread, where the step runs.
  Result<PlaceReport> place_on_monitor(const Monitor& monitor, PlaceStep step) override {
    PlaceReport report;
    auto done = request([&](WindowState& s) -> Done {
      const auto listed = list_monitors();
      // Size counts here as well as name and corner: a monitor remembered as 1920 x 1080 that now
      // runs at 2560 x 1440 is reported as not connected.
      report.monitor_connected = std::ranges::any_of(listed, [&](const Monitor& m) {
        return m.name == monitor.name && m.x == monitor.x && m.y == monitor.y &&
               m.width == monitor.width && m.height == monitor.height;
      });
      if (step == PlaceStep::Fullscreen) {
        cover_monitor(s, listed, monitor);
      } else if (s.fullscreen) {
        // A full-screen window is only brought back in this call, not moved; left_fullscreen tells
        // the caller so, and a second call with the same step does the placing.
        uncover(s);
        report.left_fullscreen = true;
      } else if (report.monitor_connected) {
        move_and_size(s, {monitor.x, monitor.y}, {monitor.width, monitor.height});
        show_state(s);
      }
      // Read after the step, so the report shows where the window ended up, also when nothing was
      // changed because the monitor is not connected.
      report.place = place_of(s);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return report;
  }
  Done set_maximized(bool on) override {
    return request([on](WindowState& s) -> Done {
      ShowWindow(s.hwnd, on ? SW_MAXIMIZE : SW_RESTORE);
      return {};
    });
  }
  Done set_decorations(bool on) override {
    return request([on](WindowState& s) -> Done {
      LONG_PTR style = GetWindowLongPtrW(s.hwnd, GWL_STYLE);
      // The sizing border and maximise box come back only if the window was created resizable, so
      // toggling decorations does not make a fixed window sizable.
      LONG_PTR frame = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                       (s.options.resizable ? (WS_THICKFRAME | WS_MAXIMIZEBOX) : 0);
      style = on ? ((style & ~WS_POPUP) | frame) : ((style & ~frame) | WS_POPUP);
      SetWindowLongPtrW(s.hwnd, GWL_STYLE, style);
      // Only the frame is recalculated. The outer box stays as it was, so the client area grows
      // when the frame goes and shrinks when it returns.
      SetWindowPos(s.hwnd, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return {};
    });
  }
  Done set_title(const std::string& title) override {
    return request([title](WindowState& s) -> Done {
      SetWindowTextW(s.hwnd, wide(title).c_str());
      return {};
    });
  }
  Done close() override {
    return request([](WindowState& s) -> Done {
      // DestroyWindow works only on the thread that created the window. It sends WM_DESTROY before
      // it returns, so the backend has handled the end of the window by then.
      DestroyWindow(s.hwnd);
      return {};
    });
  }

  std::optional<PhysicalPoint> outer_position() const override {
    return query<std::optional<PhysicalPoint>>([](WindowState& s) {
      RECT r;
      GetWindowRect(s.hwnd, &r);
      return std::optional<PhysicalPoint>(PhysicalPoint{r.left, r.top});
    });
  }
  std::optional<PhysicalSize> inner_size() const override {
    return query<std::optional<PhysicalSize>>([](WindowState& s) {
      RECT r;
      GetClientRect(s.hwnd, &r);
      return std::optional<PhysicalSize>(PhysicalSize{static_cast<uint32_t>(r.right - r.left),
                                                      static_cast<uint32_t>(r.bottom - r.top)});
    });
  }
  bool is_visible() const override {
    return query<bool>([](WindowState& s) { return IsWindowVisible(s.hwnd) != FALSE; });
  }
  bool is_fullscreen() const override {
    return query<bool>([](WindowState& s) { return s.fullscreen; });
  }
  std::optional<WindowPlace> place() const override {
    return query<std::optional<WindowPlace>>(
        [](WindowState& s) { return std::optional<WindowPlace>(place_of(s)); });
  }
  bool is_maximized() const override {
    return query<bool>([](WindowState& s) { return IsZoomed(s.hwnd) != FALSE; });
  }
  bool has_decorations() const override {
    // cover removes the caption bits, so this is false during full screen even for a window that
    // gets its frame back afterwards.
    return query<bool>([](WindowState& s) { return (style_of(s.hwnd) & WS_CAPTION) != 0; });
  }
  std::optional<std::string> title() const override {
    return query<std::optional<std::string>>([](WindowState& s) {
      int n = GetWindowTextLengthW(s.hwnd);
      // One extra character holds the terminator, which the second call's count leaves out: for
      // "Home" the buffer has 5 characters and is cut to 4.
      std::wstring text(static_cast<size_t>(n) + 1, L'\0');
      n = GetWindowTextW(s.hwnd, text.data(), n + 1);
      text.resize(static_cast<size_t>(n));
      return std::optional<std::string>(narrow(text));
    });
  }

  Done run_script(const std::string& js) override {
    return request([js](WindowState& s) -> Done {
      if (!s.view) return gone();
      // No completion handler is passed, so success means that the script was accepted, not that
      // it ran without an error.
      HRESULT hr = s.view->ExecuteScript(wide(js).c_str(), nullptr);
      if (FAILED(hr)) return std::unexpected(std::string("The script could not be run."));
      return {};
    });
  }
  Done navigate(const std::string& url) override {
    return request([url](WindowState& s) -> Done {
      if (!s.view) return gone();
      if (FAILED(s.view->Navigate(wide(url).c_str())))
        return std::unexpected("The address " + url + " could not be opened.");
      return {};
    });
  }
  Done reload() override {
    return request([](WindowState& s) -> Done {
      if (!s.view) return gone();
      s.view->Reload();
      return {};
    });
  }
  std::optional<std::string> current_url() const override {
    return query<std::optional<std::string>>([](WindowState& s) -> std::optional<std::string> {
      if (!s.view) return std::nullopt;
      wchar_t* source = nullptr;
      if (FAILED(s.view->get_Source(&source))) return std::nullopt;
      return take_co_string(source);
    });
  }

 private:
  template <class F>
  Done request(F f) {
    // This copy keeps the state alive while f runs, even when f destroys the window. f itself is
    // captured by reference, so on_ui must not return before fn has finished with it.
    auto state = state_;
    std::function<Done()> fn = [state, &f]() -> Done {
      if (!state->hwnd) return gone();
      return f(*state);
    };
    return backend_.on_ui<Done>(fn, gone());
  }
  template <class R, class F>
  R query(F f) const {
    auto state = state_;
    std::function<R()> fn = [state, &f]() -> R {
      // A window that is gone gives R{}: false for the bool reads and nullopt for the optional
      // ones. A false from is_visible can therefore also mean that there is no window.
      if (!state->hwnd) return R{};
      return f(*state);
    };
    return backend_.on_ui<R>(fn, R{});
  }

  Backend& backend_;
  std::shared_ptr<WindowState> state_;
  // Must stay declared after state_: members are initialised in declaration order, and the label
  // is read through state_ because the constructor's argument has been moved from.
  std::string label_;
};

}  // namespace

std::shared_ptr<Window> make_window_handle(Backend& backend, std::shared_ptr<WindowState> state) {
  // The constructor reads the label through the state, so a null state has to be stopped here.
  if (!state) return nullptr;
  return std::make_shared<WindowHandle>(backend, std::move(state));
}

}  // namespace lumora::platform::win32
