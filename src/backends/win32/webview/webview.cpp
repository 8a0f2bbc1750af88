// One window's web view: the settings, the bootstrap and bridge script, the page hooks
// (navigation, new window, crash), the title follower and the window-close request. Every
// decision is the core's or the portable logic's; this file only carries bytes and events.
#include "backends/win32/webview/win.hpp"

#include <cstdlib>

#include "config/build_settings.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

// Whether the user started the event (a click, a key); unreadable counts as not.
template <class Args>
bool user_started(Args* args) {
  BOOL user = FALSE;
  return SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
}

void on_new_window(Backend& backend, const std::shared_ptr<WindowState>& state,
                   ICoreWebView2NewWindowRequestedEventArgs* args) {
  wchar_t* uri = nullptr;
  args->get_Uri(&uri);
  std::string url = take_co_string(uri);
  webview::WindowFeatures features;
  Com<ICoreWebView2WindowFeatures> wf;
  if (SUCCEEDED(args->get_WindowFeatures(wf.put())) && wf) {
    BOOL has = FALSE;
    wf->get_HasPosition(&has);
    features.has_position = has;
    wf->get_HasSize(&has);
    features.has_size = has;
    wf->get_Left(&features.left);
    wf->get_Top(&features.top);
    wf->get_Width(&features.width);
    wf->get_Height(&features.height);
  }
  NewWindowRequest request = webview::new_window_request(url, features);
  std::optional<WindowOptions> decided;
  if (state->options.hooks.new_window) {
    WithoutUserGesture hold(user_started(args));
    decided = state->options.hooks.new_window(request);
  }
  if (webview::popup_action(decided) == webview::PopupAction::Refuse) {
    args->put_Handled(TRUE);  // nothing opens in the shell
    return;
  }
  // The window is built after this handler returns; the deferral holds the request meanwhile.
  Com<ICoreWebView2Deferral> deferral;
  args->GetDeferral(deferral.put());
  auto held = Com<ICoreWebView2NewWindowRequestedEventArgs>::ref(args);
  backend.post_to_ui([&backend, held, deferral, options = std::move(*decided), request] {
    auto made = backend.create_on_ui(options, held.get());
    if (!made) {
      held->put_Handled(TRUE);  // refused: a failed build opens nothing
    } else {
      // The page's own size and position, in its CSS pixels at the new window's DPI.
      auto& window = **made;
      HWND hwnd = backend.hwnd_of(window.label());
      UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 96;
      if (request.width && request.height)
        (void)window.set_inner_size({webview::to_physical(*request.width, dpi),
                                     webview::to_physical(*request.height, dpi)});
      if (request.x && request.y)
        (void)window.set_outer_position({webview::to_physical(*request.x, dpi),
                                         webview::to_physical(*request.y, dpi)});
    }
    if (deferral) deferral->Complete();
  });
}

void on_process_failed(Backend& backend, const std::shared_ptr<WindowState>& state,
                       ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind)) || sender != state->view.get()) return;
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    backend.browser_process_exited();  // every view of the environment has gone with it
    return;
  }
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return;
  if (!state->options.hooks.web_process_ended || !state->view) return;
  auto after = state->options.hooks.web_process_ended(view_source(state->view.get()));
  if (after.reload) {
    state->view->Reload();
  } else if (!after.load.empty()) {
    state->view->Navigate(wide(after.load).c_str());
  }
}

}  // namespace

std::string apply_navigation_policy(const std::weak_ptr<WindowState>& weak,
                                    ICoreWebView2NavigationStartingEventArgs* args) {
  wchar_t* raw = nullptr;
  std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_co_string(raw) : std::string();
  auto s = weak.lock();
  WithoutUserGesture hold(user_started(args));
  if (s && s->options.hooks.navigate && !s->options.hooks.navigate(uri)) args->put_Cancel(TRUE);
  return uri;
}

std::string view_source(ICoreWebView2* view) {
  wchar_t* source = nullptr;
  if (!view || FAILED(view->get_Source(&source))) return {};
  return take_co_string(source);
}

void attach_web_view(Backend& backend, const std::shared_ptr<WindowState>& state) {
  ICoreWebView2* view = state->view.get();
  std::weak_ptr<WindowState> weak = state;
  EventRegistrationToken token;

  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsScriptEnabled(TRUE);
    bool inspector = false;
    if constexpr (build::kDevProfile) {
      const char* flag = std::getenv("LUMORA_DEV_INSPECTOR");
      inspector = flag && std::string_view(flag) == "1";
    }
    settings->put_AreDevToolsEnabled(inspector ? TRUE : FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
  }
  if (state->options.transparent) {
    if (auto c2 = state->controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2))
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  }

  // Every frame gets the bridge; top-level documents also get the bootstrap script. The window
  // is handed over or navigated only once the script is registered (see create_on_ui), so no
  // first document starts without it.
  auto registered = std::make_shared<ScriptRegistration>();
  state->script = registered;
  HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
      wide(webview::document_script(state->options.bootstrap_script)).c_str(),
      handler<CoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [registered](HRESULT hr, LPCWSTR) -> HRESULT {
            registered->result = hr;
            registered->done = true;
            return S_OK;
          })
          .get());
  if (FAILED(added)) {
    registered->result = added;
    registered->done = true;
  }

  view->add_NavigationStarting(
      handler<CoreWebView2NavigationStartingEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            apply_navigation_policy(weak, args);
            return S_OK;
          })
          .get(),
      &token);

  view->add_ContentLoading(handler<CoreWebView2ContentLoadingEventHandler>(
                               [weak](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                 if (auto s = weak.lock()) ++s->document;
                                 return S_OK;
                               })
                               .get(),
                           &token);

  view->add_NewWindowRequested(
      handler<CoreWebView2NewWindowRequestedEventHandler>(
          [&backend, weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (auto s = weak.lock()) on_new_window(backend, s, args);
            return S_OK;
          })
          .get(),
      &token);

  view->add_DocumentTitleChanged(
      handler<CoreWebView2DocumentTitleChangedEventHandler>(
          [weak](ICoreWebView2* v, IUnknown*) -> HRESULT {
            auto s = weak.lock();
            if (!s || !s->hwnd || !s->options.title_follows_page) return S_OK;
            wchar_t* title = nullptr;
            if (SUCCEEDED(v->get_DocumentTitle(&title)) && title) {
              SetWindowTextW(s->hwnd, title);
              CoTaskMemFree(title);
            }
            return S_OK;
          })
          .get(),
      &token);

  view->add_ProcessFailed(
      handler<CoreWebView2ProcessFailedEventHandler>(
          [&backend, weak](ICoreWebView2* sender,
                           ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            if (auto s = weak.lock()) on_process_failed(backend, s, sender, args);
            return S_OK;
          })
          .get(),
      &token);

  // window.close() from the page closes the window.
  view->add_WindowCloseRequested(handler<CoreWebView2WindowCloseRequestedEventHandler>(
                                     [weak](ICoreWebView2*, IUnknown*) -> HRESULT {
                                       if (auto s = weak.lock(); s && s->hwnd)
                                         PostMessageW(s->hwnd, WM_CLOSE, 0, 0);
                                       return S_OK;
                                     })
                                     .get(),
                                 &token);

  attach_bridge(backend, state);
  wire_downloads(state);

  // Frames below the first level get no NavigationStarting: an external scheme they open would
  // reach the runtime's own prompt. It never does; the address goes through the same policy,
  // and is handed on only when the user started it.
  if (auto v18 = state->view.as<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    v18->add_LaunchingExternalUriScheme(
        handler<CoreWebView2LaunchingExternalUriSchemeEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              args->put_Cancel(TRUE);
              auto s = weak.lock();
              wchar_t* uri = nullptr;
              args->get_Uri(&uri);
              std::string url = take_co_string(uri);
              WithoutUserGesture hold(user_started(args));
              if (s && s->options.hooks.navigate) (void)s->options.hooks.navigate(url);
              return S_OK;
            })
            .get(),
        &token);
  }
}

}  // namespace lumora::platform::win32
