// The bridge host's record of a view's committed top document, against a real web view (on the
// display app_test.cpp's main starts).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "backends/gtk/bridge_host.hpp"

namespace lumora::platform::gtk {
namespace {

constexpr const char* kFirst = "lumora-test://first/page.html";
constexpr const char* kSecond = "lumora-test://second/page.html";

void answer(WebKitURISchemeRequest* request, gpointer) {
  static const char kPage[] = "<!doctype html><title>t</title><p>page";
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
  g_object_unref(body);
}

struct Seen {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  // At each commit, after the first commit's handler has started another load.
  std::vector<std::string> view_uri, main_resource, committed;
  std::string after_commit;  // the view's address once the first commit's handlers are done
};

std::string main_resource_uri(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  const char* uri = resource ? webkit_web_resource_get_uri(resource) : nullptr;
  return uri ? uri : "";
}

// A handler of the commit that runs before the bridge's starts a new load, as a shell's own
// handler could: the bridge must still record the document that committed.
void on_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  if (event == WEBKIT_LOAD_FINISHED && seen->committed.size() == 2) g_main_loop_quit(seen->loop);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (seen->committed.empty()) {
    webkit_web_view_load_uri(view, kSecond);
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) {
      auto* seen = static_cast<Seen*>(data);
      const char* uri = webkit_web_view_get_uri(seen->view);
      seen->after_commit = uri ? uri : "";
      return G_SOURCE_REMOVE;
    }, seen, nullptr);
  }
  const char* uri = webkit_web_view_get_uri(view);
  seen->view_uri.push_back(uri ? uri : "");
  seen->main_resource.push_back(main_resource_uri(view));
  seen->committed.push_back(committed_address(view));
}

TEST(GtkBridgeHost, TheCommittedAddressStaysTheCommittedDocumentWhenItsCommitStartsALoad) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "lumora-test", answer, nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_ref_sink(view);
  Seen seen{g_main_loop_new(nullptr, FALSE), view};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_commit), &seen);
  webkit_web_view_load_uri(view, kFirst);
  const guint timeout = g_timeout_add_seconds(
      30, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), FALSE; },
      seen.loop);
  g_main_loop_run(seen.loop);
  g_source_remove(timeout);

  ASSERT_EQ(seen.committed.size(), 2u) << "the two loads did not both commit";
  // While the commit's handlers run, the view's address and its main resource both still name
  // the document that committed: the load started meanwhile moves the address only afterwards.
  EXPECT_EQ(seen.view_uri[0], kFirst);
  EXPECT_EQ(seen.main_resource[0], kFirst);
  EXPECT_EQ(seen.after_commit, kSecond);
  EXPECT_EQ(seen.committed, (std::vector<std::string>{kFirst, kSecond}));

  g_main_loop_unref(seen.loop);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(context);
}

}  // namespace
}  // namespace lumora::platform::gtk
