// One window's web view: the bootstrap and bridge script, the local page origin, the page hooks
// (navigation, new window, download, crash), the title follower and the command bridge. Every
// decision is the core's or the portable logic's; this file only carries bytes and events.
#include "platform/win32/webview/win.hpp"
#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "config/build_settings.hpp"
#include "platform/bridge_text.hpp"
#include "platform/win32/webview/backend.hpp"
#include "platform/win32/webview/logic/bridge_logic.hpp"
#include "platform/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

// Where a bridge reply goes: the view's top document or one frame, and which document that was
// when the call arrived. A reply for a document that has since been replaced is dropped, so an
// answer never reaches a page that did not ask.
// Owned by the frame's own event handlers, so only the UI thread ever releases the frame.
struct FrameState {
  Com<ICoreWebView2Frame2> frame;
  uint64_t document = 0;
  bool alive = true;
};

// Weak on both counts: a reply dropped on a worker thread never releases a WebView2 object there.
struct ReplyTarget {
  std::weak_ptr<WindowState> window;
  std::weak_ptr<FrameState> frame;  // empty: the top document
  bool to_frame = false;
  uint64_t document = 0;
};

void post_reply(const ReplyTarget& target, uint64_t id, bool ok, const std::string& payload) {
  auto window = target.window.lock();
  if (!window || !window->view) return;
  std::wstring json = wide(webview::bridge_reply(id, ok, payload));
  if (target.to_frame) {
    auto frame = target.frame.lock();
    if (!frame || !frame->alive || !frame->frame || frame->document != target.document) return;
    frame->frame->PostWebMessageAsJson(json.c_str());
  } else {
    if (window->document != target.document) return;
    window->view->PostWebMessageAsJson(json.c_str());
  }
}

Responder::Sink reply_sink(Backend& backend, ReplyTarget target, uint64_t id) {
  auto ui = backend.ui();
  return [ui, target = std::move(target), id](bool ok, std::string payload) {
    if (ui->on_ui_thread()) {
      post_reply(target, id, ok, payload);
      return;
    }
    // Answered from a worker: WebView2 is used on the UI thread only.
    ui->post([target, id, ok, payload = std::move(payload)] {
      post_reply(target, id, ok, payload);
    });
  };
}

void dispatch(Backend& backend, Caller caller, ReplyTarget target, const std::string& json) {
  webview::BridgeMessage message = webview::read_bridge_message(json);
  if (std::holds_alternative<webview::BridgeDrop>(message)) return;
  if (auto* refusal = std::get_if<webview::BridgeRefusal>(&message)) {
    post_reply(target, refusal->id, false, refusal->sentence);
    return;
  }
  auto& call = std::get<webview::BridgeCall>(message);
  PageCall page_call{std::move(call.name), std::move(call.args_text), std::move(caller),
                     Responder(reply_sink(backend, std::move(target), call.id))};
  const auto& handler = backend.hooks().on_page_call;
  if (!handler) {
    page_call.respond.reject(std::string(bridge_text::kNoBridge));
    return;
  }
  try {
    handler(std::move(page_call));
  } catch (const std::exception& e) {
    // A throwing command body is a broken invariant: stop here rather than unwind through COM.
    std::fprintf(stderr, "[bridge] command threw: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "[bridge] command threw\n");
    std::abort();
  }
}

std::string message_json(ICoreWebView2WebMessageReceivedEventArgs* args) {
  wchar_t* json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json))) return {};
  return take_co_string(json);
}

std::string message_source(ICoreWebView2WebMessageReceivedEventArgs* args) {
  wchar_t* source = nullptr;
  if (FAILED(args->get_Source(&source))) return {};
  return take_co_string(source);
}

std::string view_source(ICoreWebView2* view) {
  wchar_t* source = nullptr;
  if (!view || FAILED(view->get_Source(&source))) return {};
  return take_co_string(source);
}

void answer_resource(Backend& backend, ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  wchar_t* uri = nullptr;
  wchar_t* method = nullptr;
  request->get_Uri(&uri);
  request->get_Method(&method);
  std::string url = take_co_string(uri), verb = take_co_string(method);
  auto answer = webview::answer_resource_request(url, verb, backend.hooks().local_page);
  if (!answer) return;  // not the local origin: the request goes on unchanged
  Com<IStream> body;
  *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(answer->body.data()),
                                  static_cast<UINT>(answer->body.size()));
  Com<ICoreWebView2WebResourceResponse> response;
  if (FAILED(backend.environment()->CreateWebResourceResponse(
          body.get(), answer->status, wide(answer->reason).c_str(), wide(answer->headers).c_str(),
          response.put())))
    return;
  args->put_Response(response.get());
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
  if (state->options.hooks.new_window) decided = state->options.hooks.new_window(request);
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

void on_download(const std::shared_ptr<WindowState>& state,
                 ICoreWebView2DownloadStartingEventArgs* args) {
  if (!state->options.hooks.download) return;
  Com<ICoreWebView2DownloadOperation> operation;
  std::string url;
  if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
    wchar_t* uri = nullptr;
    operation->get_Uri(&uri);
    url = take_co_string(uri);
  }
  wchar_t* proposed = nullptr;
  args->get_ResultFilePath(&proposed);
  std::string proposed_path = take_co_string(proposed);
  DownloadStart start{url, std::filesystem::path(wide(proposed_path))};
  auto plan = webview::download_plan(state->options.hooks.download(start));
  switch (plan.kind) {
    case webview::DownloadPlan::KeepProposed:
      break;
    case webview::DownloadPlan::UseReserved:
      // The core created this file empty for this download: it alone may be written over.
      args->put_ResultFilePath(plan.path.c_str());
      break;
    case webview::DownloadPlan::Cancel:
      args->put_Cancel(TRUE);
      break;
  }
}

void on_process_failed(const std::shared_ptr<WindowState>& state,
                       ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind)) ||
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)
    return;
  if (!state->options.hooks.web_process_ended || !state->view) return;
  auto after = state->options.hooks.web_process_ended(view_source(state->view.get()));
  if (after.reload) {
    state->view->Reload();
  } else if (!after.load.empty()) {
    state->view->Navigate(wide(after.load).c_str());
  }
}

// A frame's own message event: the sender is that frame's document.
void watch_frame(Backend& backend, const std::shared_ptr<WindowState>& state,
                 ICoreWebView2Frame* raw) {
  auto frame = std::make_shared<FrameState>();
  frame->frame = Com<ICoreWebView2Frame>::ref(raw).as<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
  if (!frame->frame) return;  // an older runtime: its frames get no answer, and no grant
  std::weak_ptr<WindowState> weak = state;
  EventRegistrationToken token;
  frame->frame->add_ContentLoading(
      handler<CoreWebView2FrameContentLoadingEventHandler>(
          [frame](ICoreWebView2Frame*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
            ++frame->document;
            return S_OK;
          })
          .get(),
      &token);
  frame->frame->add_NavigationStarting(
      handler<CoreWebView2FrameNavigationStartingEventHandler>(
          [weak](ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            auto s = weak.lock();
            if (!s || !s->options.hooks.navigate) return S_OK;
            wchar_t* uri = nullptr;
            args->get_Uri(&uri);
            if (!s->options.hooks.navigate(take_co_string(uri))) args->put_Cancel(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  frame->frame->add_WebMessageReceived(
      handler<CoreWebView2FrameWebMessageReceivedEventHandler>(
          [&backend, weak, frame = std::weak_ptr<FrameState>(frame)](ICoreWebView2Frame*,
                                  ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            auto s = weak.lock();
            auto f = frame.lock();
            if (!s || !f) return S_OK;
            Caller caller = webview::caller_for_frame_message(s->label, message_source(args),
                                                              view_source(s->view.get()));
            dispatch(backend, std::move(caller), ReplyTarget{weak, frame, true, f->document},
                     message_json(args));
            return S_OK;
          })
          .get(),
      &token);
  frame->frame->add_Destroyed(handler<CoreWebView2FrameDestroyedEventHandler>(
                                  [frame](ICoreWebView2Frame*, IUnknown*) -> HRESULT {
                                    frame->alive = false;
                                    frame->frame = nullptr;
                                    return S_OK;
                                  })
                                  .get(),
                              &token);
}

}  // namespace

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
            auto s = weak.lock();
            if (!s || !s->options.hooks.navigate) return S_OK;
            wchar_t* uri = nullptr;
            args->get_Uri(&uri);
            if (!s->options.hooks.navigate(take_co_string(uri))) args->put_Cancel(TRUE);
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
          [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            if (auto s = weak.lock()) on_process_failed(s, args);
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

  // The top document's messages; the sender is the Source WebView2 reports, never the payload.
  view->add_WebMessageReceived(
      handler<CoreWebView2WebMessageReceivedEventHandler>(
          [&backend, weak](ICoreWebView2* v, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto s = weak.lock();
            if (!s) return S_OK;
            auto caller =
                webview::caller_for_view_message(s->label, message_source(args), view_source(v));
            if (!caller) return S_OK;
            dispatch(backend, std::move(*caller), ReplyTarget{weak, {}, false, s->document},
                     message_json(args));
            return S_OK;
          })
          .get(),
      &token);

  if (auto v4 = state->view.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    v4->add_FrameCreated(handler<CoreWebView2FrameCreatedEventHandler>(
                             [&backend, weak](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                               auto s = weak.lock();
                               Com<ICoreWebView2Frame> frame;
                               if (s && SUCCEEDED(args->get_Frame(frame.put())) && frame)
                                 watch_frame(backend, s, frame.get());
                               return S_OK;
                             })
                             .get(),
                         &token);
    v4->add_DownloadStarting(
        handler<CoreWebView2DownloadStartingEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
              if (auto s = weak.lock()) on_download(s, args);
              return S_OK;
            })
            .get(),
        &token);
  }

  // Frames below the first level get no NavigationStarting: an external scheme they open would
  // reach the runtime's own prompt. It never does; the address goes through the same policy.
  if (auto v18 = state->view.as<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    v18->add_LaunchingExternalUriScheme(
        handler<CoreWebView2LaunchingExternalUriSchemeEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              args->put_Cancel(TRUE);
              auto s = weak.lock();
              wchar_t* uri = nullptr;
              args->get_Uri(&uri);
              std::string url = take_co_string(uri);
              if (s && s->options.hooks.navigate) (void)s->options.hooks.navigate(url);
              return S_OK;
            })
            .get(),
        &token);
  }
}

void serve_local_origin(Backend& backend, WindowState& state) {
  EventRegistrationToken token;
  state.view->add_WebResourceRequested(
      handler<CoreWebView2WebResourceRequestedEventHandler>(
          [&backend](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            answer_resource(backend, args);
            return S_OK;
          })
          .get(),
      &token);
  std::wstring filter = wide(webview::local_resource_filter());
  // Workers, cross-origin frames and every other source too, where the runtime can say so; the
  // older filter covers only the main frame and same-origin frames.
  if (auto v22 = state.view.as<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
    if (SUCCEEDED(v22->AddWebResourceRequestedFilterWithRequestSourceKinds(
            filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)))
      return;
  }
  state.view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

}  // namespace lumora::platform::win32
