// The local page origin: every request for the local host is answered by the portable answer
// (the core's local_page hook); any other request goes on unchanged.
#include "backends/win32/webview/win.hpp"
#include <shlwapi.h>

#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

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

}  // namespace

Result<> serve_local_origin(Backend& backend, WindowState& state) {
  // Workers, cross-origin frames and every other source too. The older filter covers only the
  // main frame and same-origin frames, so a runtime without this one is refused, not served.
  auto v22 = state.view.as<ICoreWebView2_22>(IID_ICoreWebView2_22);
  if (!v22) return std::unexpected(std::string(kRuntimeTooOld));
  EventRegistrationToken token;
  state.view->add_WebResourceRequested(
      handler<CoreWebView2WebResourceRequestedEventHandler>(
          [&backend](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            answer_resource(backend, args);
            return S_OK;
          })
          .get(),
      &token);
  if (FAILED(v22->AddWebResourceRequestedFilterWithRequestSourceKinds(
          wide(webview::local_resource_filter()).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
          COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)))
    return std::unexpected(std::string(kRuntimeTooOld));
  return {};
}

}  // namespace lumora::platform::win32
