// The command bridge's host side: each message from the top document or a frame becomes one call
// to the core, with the caller the runtime reports (never what the payload claims), and each
// answer goes back to that document only while it is still the one that asked.
#include "backends/win32/webview/win.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "platform/bridge_text.hpp"
#include "platform/page_host/caller.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/logic/frame_commits.hpp"
#include "backends/win32/webview/strings.hpp"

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
  webview::FrameCommits commits;  // which document the frame shows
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

// `sender` as the runtime reports it; its command is the one the envelope names.
void dispatch(Backend& backend, const std::string& label, page_host::Sender sender,
              ReplyTarget target, const std::string& json) {
  webview::BridgeMessage message = webview::read_bridge_message(json);
  if (std::holds_alternative<webview::BridgeDrop>(message)) return;
  auto* call = std::get_if<webview::BridgeCall>(&message);
  if (call) sender.command = call->name;
  auto caller = page_host::caller_for(label, sender);
  // Not the document shown: an answer could only reach a document that did not make the call.
  if (!caller && caller.error().kind == page_host::Refusal::NotShown) return;
  if (auto* refusal = std::get_if<webview::BridgeRefusal>(&message)) {
    post_reply(target, refusal->id, false, refusal->sentence);
    return;
  }
  if (!caller) {
    post_reply(target, call->id, false, caller.error().sentence);
    return;
  }
  PageCall page_call{std::move(call->name), std::move(call->args_text), std::move(*caller),
                     Responder(reply_sink(backend, std::move(target), call->id))};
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
          [frame](ICoreWebView2Frame*, ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
            ++frame->document;
            UINT64 id = 0;
            args->get_NavigationId(&id);
            frame->commits.committed(id);
            return S_OK;
          })
          .get(),
      &token);
  frame->frame->add_NavigationStarting(
      handler<CoreWebView2FrameNavigationStartingEventHandler>(
          [weak, frame = std::weak_ptr<FrameState>(frame)](
              ICoreWebView2Frame*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            std::string uri = apply_navigation_policy(weak, args);
            UINT64 id = 0;
            BOOL cancel = FALSE;
            args->get_NavigationId(&id);
            args->get_Cancel(&cancel);
            if (auto f = frame.lock()) {
              if (cancel) f->commits.cancelled(id);
              else f->commits.started(id, std::move(uri));
            }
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
            const std::string source = message_source(args);
            const auto& committed = f->commits.document();
            if (!committed) return S_OK;  // an unknown commit matches nothing
            const std::string top = view_source(s->view.get());
            dispatch(backend, s->label,
                     {.address = source, .top = false, .committed_top = top,
                      .committed_frame = *committed},
                     ReplyTarget{weak, frame, true, f->document}, message_json(args));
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

void attach_bridge(Backend& backend, const std::shared_ptr<WindowState>& state) {
  ICoreWebView2* view = state->view.get();
  std::weak_ptr<WindowState> weak = state;
  EventRegistrationToken token;

  // The top document's messages; the sender is the Source WebView2 reports, never the payload.
  view->add_WebMessageReceived(
      handler<CoreWebView2WebMessageReceivedEventHandler>(
          [&backend, weak](ICoreWebView2* v, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto s = weak.lock();
            if (!s) return S_OK;
            const std::string source = message_source(args);
            const std::string top = view_source(v);
            dispatch(backend, s->label, {.address = source, .top = true, .committed_top = top},
                     ReplyTarget{weak, {}, false, s->document}, message_json(args));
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
  }
}

}  // namespace lumora::platform::win32
