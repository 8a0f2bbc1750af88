/* Baseline for the startup and bridge benchmarks: the least a WebKitGTK window can be.
 *
 *   bare_window URL             load URL; print "load-finished <epoch ms of loadEventEnd>"
 *   bare_window URL --js FILE   then run FILE as the body of an async function in the page and
 *                               print "result <its value as JSON>"
 *   bare_window URL [--user-script FILE] --commands
 *                               FILE runs at the start of every document (top frame); once the
 *                               first load is reported, reads commands from stdin, one a line:
 *                               "load URL" (prints "loaded" when that load has finished) and
 *                               "js FILE" (prints "result ..." or "error ...")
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
static gboolean commands = FALSE;
static gboolean load_pending = FALSE;
static WebKitWebView* the_view = NULL;

static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data);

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
  if (commands) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  }
  if (bench_js) {
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), bench_js, -1, NULL,
                                                   NULL, NULL, NULL, on_bench_done, NULL);
  }
}

static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  gchar* line = NULL;
  if (!(condition & G_IO_IN) ||
      g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_strchomp(line);
  if (g_str_has_prefix(line, "load ")) {
    load_pending = TRUE;
    webkit_web_view_load_uri(the_view, line + 5);
  } else if (g_str_has_prefix(line, "js ")) {
    gchar* text = NULL;
    if (g_file_get_contents(line + 3, &text, NULL, NULL)) {
      webkit_web_view_call_async_javascript_function(the_view, text, -1, NULL, NULL, NULL, NULL,
                                                     on_bench_done, NULL);
      g_free(text);
    } else {
      printf("error cannot read %s\n", line + 3);
      fflush(stdout);
    }
  } else {
    printf("error unknown command %s\n", line);
    fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED && load_pending) {
    load_pending = FALSE;
    printf("loaded\n");
    fflush(stdout);
    return;
  }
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
  gchar* user_script = NULL;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--commands") == 0) {
      commands = TRUE;
      continue;
    }
    gchar** target = strcmp(argv[i], "--js") == 0            ? (gchar**)&bench_js
                     : strcmp(argv[i], "--user-script") == 0 ? &user_script
                                                             : NULL;
    if (!target || i + 1 >= argc) {
      fprintf(stderr, "usage: %s URL [--js FILE] [--user-script FILE] [--commands]\n", argv[0]);
      return 2;
    }
    if (!g_file_get_contents(argv[++i], target, NULL, NULL)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (user_script) {
    WebKitUserScript* script = webkit_user_script_new(
        user_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo),
                   NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  the_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
