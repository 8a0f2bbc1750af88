/* Baseline for the pop-up memory benchmark: the least a WebKitGTK window that opens pop-ups can
 * be. A page's window.open gets a related view in a plain GtkWindow, shown at ready-to-show;
 * the page's window.close() destroys that window.
 *
 *   bare_popups URL
 *
 * Prints "ready" once the page has loaded. Then each line on standard input is a JavaScript
 * async function body, Base64-encoded; it runs in the page and "result <JSON>" (or
 * "error <text>") is printed. Runs until its input ends or it is killed.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* main_view = NULL;

static void on_popup_close(WebKitWebView* view, gpointer data) {
  (void)data;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

static void on_ready_to_show(WebKitWebView* view, gpointer data) {
  (void)data;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_show_all(top);
}

static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
  (void)action;
  (void)data;
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), NULL);
  g_signal_connect(view, "close", G_CALLBACK(on_popup_close), NULL);
  g_signal_connect(view, "create", G_CALLBACK(on_create), NULL);
  return view;
}

static void on_done(GObject* view, GAsyncResult* res, gpointer data) {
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

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (!line) return G_SOURCE_CONTINUE;
  g_strstrip(line);
  gsize size = 0;
  guchar* body = g_base64_decode(line, &size);
  g_free(line);
  gchar* js = g_strndup((const gchar*)body, size);
  g_free(body);
  webkit_web_view_call_async_javascript_function(main_view, js, -1, NULL, NULL, NULL, NULL,
                                                 on_done, NULL);
  g_free(js);
  return G_SOURCE_CONTINUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static gboolean ready = FALSE;
  if (event != WEBKIT_LOAD_FINISHED || ready) return;
  ready = TRUE;
  printf("ready\n");
  fflush(stdout);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  main_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(main_view));
  g_signal_connect(main_view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(main_view, "create", G_CALLBACK(on_create), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(main_view, argv[1]);
  gtk_main();
  return 0;
}
