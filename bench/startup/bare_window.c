/* Baseline for the startup and bridge benchmarks: the least a WebKitGTK window can be.
 *
 *   bare_window URL             load URL; print "load-finished <epoch ms of loadEventEnd>"
 *   bare_window URL --js FILE   then run FILE as the body of an async function in the page and
 *                               print "result <its value as JSON>"
 *
 * It registers a script-message handler "echo" that answers with what it was given, the bare
 * form of a page-to-native call with a reply. It keeps running until it is killed, so the
 * caller can measure its memory once idle.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* bench_js = NULL;
static gboolean load_reported = FALSE;

static gboolean on_echo(WebKitUserContentManager* manager, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

static void on_bench_done(GObject* view, GAsyncResult* res, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!value) {
    printf("error %s\n", error ? error->message : "script failed");
    if (error) g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    printf("result %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  fflush(stdout);
}

static void on_load_time(GObject* view, GAsyncResult* res, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (!value) {
    printf("error %s\n", error ? error->message : "script failed");
    if (error) g_error_free(error);
    fflush(stdout);
    return;
  }
  printf("load-finished %.0f\n", jsc_value_to_double(value));
  fflush(stdout);
  g_object_unref(value);
  if (bench_js) {
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), bench_js, -1, NULL,
                                                   NULL, NULL, NULL, on_bench_done, NULL);
  }
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || load_reported) return;
  load_reported = TRUE;
  /* loadEventEnd is what the benchmark compares; it is set just after the load event. */
  static const char* js =
      "return await new Promise((resolve) => {"
      "  const check = () => performance.timing.loadEventEnd"
      "      ? resolve(performance.timing.loadEventEnd) : setTimeout(check, 2);"
      "  check();"
      "});";
  webkit_web_view_call_async_javascript_function(view, js, -1, NULL, NULL, NULL, NULL,
                                                 on_load_time, NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [--js FILE]\n", argv[0]);
    return 2;
  }
  if (argc >= 4 && strcmp(argv[2], "--js") == 0) {
    gchar* text = NULL;
    if (!g_file_get_contents(argv[3], &text, NULL, NULL)) {
      fprintf(stderr, "cannot read %s\n", argv[3]);
      return 2;
    }
    bench_js = text;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo),
                   NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
