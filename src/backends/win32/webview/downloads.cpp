// Downloads: each download a view starts asks that window's page hooks where it goes.
#include "backends/win32/webview/win.hpp"

#include <filesystem>

#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

void on_download(const std::shared_ptr<WindowState>& state,
                 ICoreWebView2DownloadStartingEventArgs* args) {
  // With no hook set, the event's arguments stay untouched and WebView2 goes on with its own
  // choice.
  if (!state->options.hooks.download) return;
  Com<ICoreWebView2DownloadOperation> operation;
  std::string url;
  // When the operation can't be had, url stays empty and the hook is still asked, with the
  // proposed path.
  if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
    wchar_t* uri = nullptr;
    operation->get_Uri(&uri);
    url = take_co_string(uri);
  }
  wchar_t* proposed = nullptr;
  args->get_ResultFilePath(&proposed);
  std::string proposed_path = take_co_string(proposed);
  DownloadStart start{url, std::filesystem::path(wide(proposed_path))};
  // The hook is asked inside the event handler and no deferral is taken, so the plan has to be
  // applied to args before this function returns.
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

}  // namespace

void wire_downloads(const std::shared_ptr<WindowState>& state) {
  // The view keeps the handler and the state holds the view, so capturing a shared_ptr here would
  // form a cycle that keeps the window's state alive.
  std::weak_ptr<WindowState> weak = state;
  EventRegistrationToken token;
  // DownloadStarting belongs to ICoreWebView2_4, so the handler is added only where the view
  // offers that interface.
  if (auto v4 = state->view.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    v4->add_DownloadStarting(
        handler<CoreWebView2DownloadStartingEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
              if (auto s = weak.lock()) on_download(s, args);
              return S_OK;
            })
            .get(),
        &token);
  }
}

}  // namespace lumora::platform::win32
