// Downloads: every download of the context asks the page hooks of the view that started it.
#include <glib/gstdio.h>

#include "config/build_settings.hpp"
#include "backends/gtk/backend.hpp"
#include "platform/page_host/plans.hpp"
#include "sys/path.hpp"

namespace lumora::platform::gtk {

namespace {

struct DownloadCtx {
  Backend* backend;
  size_t record = SIZE_MAX;  // index into backend->downloads (dev profile)
};

DownloadRecord* record_of(DownloadCtx* ctx) {
  if (ctx->record >= ctx->backend->downloads.size()) return nullptr;
  return &ctx->backend->downloads[ctx->record];
}

std::string uri_of(WebKitDownload* download) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  return uri ? uri : "";
}

bool entry_exists(const std::string& path) {
  GStatBuf st;
  return g_lstat(path.c_str(), &st) == 0;
}

// Ends a download before anything is written. WebKit asks for no destination afterwards.
gboolean refuse(WebKitDownload* download) {
  webkit_download_cancel(download);
  return TRUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* ctx = static_cast<DownloadCtx*>(data);
  Backend& backend = *ctx->backend;
  backend.assert_ui_thread();
  // The suggested name in the platform's one downloads folder.
  std::filesystem::path proposed;
  if (suggested && *suggested) {
    gchar* name = g_strdelimit(g_strdup(suggested), G_DIR_SEPARATOR_S, '_');
    if (auto dir = backend.downloads_dir()) proposed = *dir / sys::path_from_utf8(name);
    g_free(name);
  }
  std::optional<std::filesystem::path> chosen;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (ViewState* state = view ? view_state(view) : nullptr; state && state->hooks.download) {
    chosen = state->hooks.download(DownloadStart{uri_of(download), proposed});
  }
  // WebKit deletes an existing file at the destination when a download to it fails with "File
  // exists", so it is never given one: its own choice only while nothing is there, else a file
  // the hook reserved for this download alone.
  const auto plan = page_host::download_plan(
      chosen, !proposed.empty() && !entry_exists(proposed.native()));
  if (plan.kind == page_host::DownloadPlan::KeepProposed) return FALSE;
  if (plan.kind == page_host::DownloadPlan::Cancel) return refuse(download);
  gchar* uri = g_filename_to_uri(plan.path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_remove(plan.path.c_str());  // our own empty reservation
    return refuse(download);
  }
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_created_destination(WebKitDownload*, gchar* destination, gpointer data) {
  auto* rec = record_of(static_cast<DownloadCtx*>(data));
  if (!rec || !destination) return;
  if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
    rec->path = path;
    g_free(path);
  }
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  if (auto* rec = record_of(static_cast<DownloadCtx*>(data))) {
    rec->state = "failed";
    rec->error = error ? error->message : "failed";
  }
}

void on_finished(WebKitDownload*, gpointer data) {
  if (auto* rec = record_of(static_cast<DownloadCtx*>(data)); rec && rec->state != "failed") {
    rec->state = "finished";
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& backend = *static_cast<Backend*>(data);
  backend.assert_ui_thread();
  auto* ctx = new DownloadCtx{&backend};
  if constexpr (build::kDevProfile) {
    ctx->record = backend.downloads.size();
    backend.downloads.push_back({uri_of(download), "", "started", ""});
  }
  auto free_ctx = [](gpointer p, GClosure*) { delete static_cast<DownloadCtx*>(p); };
  // The context rides on the first connection; the others borrow it.
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(&on_decide_destination), ctx,
                        free_ctx, GConnectFlags{});
  g_signal_connect(download, "created-destination", G_CALLBACK(&on_created_destination), ctx);
  g_signal_connect(download, "failed", G_CALLBACK(&on_failed), ctx);
  g_signal_connect(download, "finished", G_CALLBACK(&on_finished), ctx);
}

}  // namespace

void wire_downloads(Backend& backend) {
  g_signal_connect(backend.context(), "download-started", G_CALLBACK(&on_download_started),
                   &backend);
}

}  // namespace lumora::platform::gtk
