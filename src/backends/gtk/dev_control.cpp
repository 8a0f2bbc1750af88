/*
 * Serves test requests over a Unix socket from the GLib main loop, so that a test can inspect and
 * drive the running application. A new connection becomes a shared Client, and reading then goes
 * in a ring: read_next asks for a line, on_line parses it and passes it to handle, then asks for
 * the next. handle picks the operation and answers through a Reply callback, which send turns into
 * one line of JSON. Script and screenshot answers arrive later than the call, so the next request
 * may already be running by then; the echoed id is what pairs a reply with its request. DevControl
 * owns the listening socket and its path, while clients are kept alive by their pending read and
 * by replies still to come.
 */
#include "backends/gtk/dev_control.hpp"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "backends/gtk/backend.hpp"
#include "backends/gtk/find_bar.hpp"
#include "backends/gtk/zoom_badge.hpp"

namespace lumora::platform::gtk {

namespace {

// One connection, shared by the pending read and by unfinished replies; it closes when the last of
// them lets go. The close is explicit, so the peer sees the end even if something else still holds
// a reference to the connection object.
struct Client {
  GSocketConnection* connection = nullptr;
  GDataInputStream* in = nullptr;
  // Borrowed from the connection, unlike `in`, which is an object of its own; so the destructor
  // does not release it.
  GOutputStream* out = nullptr;
  ~Client() {
    if (in) g_object_unref(in);
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
  }
};

// The write is synchronous: it returns once the whole line is out or has failed, so two replies
// never mix on the stream. A failed write is not reported, and the read side notices a closed
// connection.
void send(const std::shared_ptr<Client>& client, const Json& id, const Result<Json>& result) {
  json::object reply{{"id", id}, {"ok", result.has_value()}};
  if (result) {
    reply["value"] = *result;
  } else {
    reply["error"] = result.error();
  }
  std::string line = to_canonical(reply) + "\n";
  g_output_stream_write_all(client->out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

using Reply = std::function<void(Result<Json>)>;

// A missing key and a value that is not a string both give "". A request with "op": 5 therefore
// ends as an unknown op rather than as an exception.
std::string str_arg(const json::object& req, const char* key) {
  auto* v = req.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Null for an unknown label, for a window of another type and for one that is no longer alive, so
// callers need a single check before they touch native handles.
std::shared_ptr<NativeWindow> window_arg(Backend& backend, const json::object& req) {
  auto w = std::dynamic_pointer_cast<NativeWindow>(backend.find_window(str_arg(req, "window")));
  return w && w->alive() ? w : nullptr;
}

// Keeps "no value" (null) apart from an empty string in the reply.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Runs the script in the window's page as the body of an async function: it must use `return` to
// give a value, and a returned promise is awaited. `return 1 + 1` comes back as the JSON text "2"
// and is sent as the number 2.
void op_eval(Backend& backend, const json::object& req, Reply reply) {
  auto window = window_arg(backend, req);
  if (!window) return reply(std::unexpected("no such window"));
  std::string js = str_arg(req, "js");
  // WebKit takes a plain function pointer and one data pointer, so the reply moves to the heap.
  // The callback takes ownership first thing, which frees it on each way out.
  auto* pending = new Reply(std::move(reply));
  webkit_web_view_call_async_javascript_function(
      window->view(), js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), res, &error);
        if (!value) {
          std::string message = error ? error->message : "script failed";
          if (error) g_error_free(error);
          return (*reply)(std::unexpected(message));
        }
        // Stays null when the script returns undefined, or something that has no JSON form or does
        // not parse; the request still succeeds.
        Json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          if (char* text = jsc_value_to_json(value, 0)) {
            if (auto parsed = parse_json(text)) out = std::move(*parsed);
            g_free(text);
          }
        }
        g_object_unref(value);
        (*reply)(out);
      },
      pending);
}

// Writes the visible part of the page as a PNG at "path", as this process resolves it, and replies
// with that path once the file is written. A missing path becomes "" and is reported as a write
// error.
void op_screenshot(Backend& backend, const json::object& req, Reply reply) {
  auto window = window_arg(backend, req);
  if (!window) return reply(std::unexpected("no such window"));
  struct Shot {
    Reply reply;
    std::string path;
  };
  auto* shot = new Shot{std::move(reply), str_arg(req, "path")};
  webkit_web_view_get_snapshot(
      window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (!surface) {
          std::string message = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          return shot->reply(std::unexpected(message));
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, shot->path.c_str());
        // Released before the status is looked at, so failure and success both free it; the status
        // is a plain value and outlives the surface.
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          return shot->reply(std::unexpected(cairo_status_to_string(status)));
        }
        shot->reply(Json(shot->path));
      },
      shot);
}

// What the native window and its view say of themselves (UI thread).
struct NativeFacts {
  bool minimized = false, focused = false, inspector = false;
  unsigned process_ends = 0;
  double zoom = 1;
  Json find = nullptr;  // the find bar, for windows with browser keys
  Json zoom_shown = nullptr;  // the zoom level's badge while it is shown
};
// The defaults of NativeFacts stand for whatever cannot be asked, such as a window without a
// native handle or without a view.
NativeFacts native_facts(NativeWindow& w) {
  NativeFacts facts;
  if (GtkWindow* native = w.native()) {
    // Null until the widget is realized; such a window counts as not minimized.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
    facts.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.focused = gtk_window_is_active(native);
  }
  if (WebKitWebView* view = w.view()) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Tells whether the developer tools are enabled for the view, not whether the inspector is
    // open.
    facts.inspector = webkit_settings_get_enable_developer_extras(settings);
    if (ViewState* state = view_state(view)) facts.process_ends = state->process_ends;
    facts.zoom = webkit_web_view_get_zoom_level(view);
    if (auto shown = zoom_badge_text(view)) facts.zoom_shown = Json(*shown);
    if (FindBar* bar = find_bar_of(view)) {
      auto f = find_bar_facts(*bar);
      facts.find = json::object{{"open", f.open},          {"entry_focused", f.entry_focused},
                                {"text", f.text},          {"status", f.status},
                                {"name", f.name},          {"status_role", f.status_role},
                                {"text_luma", f.text_luma}};
    }
  }
  return facts;
}

// Position and size become null, not 0, when the window cannot tell them, so a test can tell
// "unknown" from a window at the origin.
Json windows_value(Backend& backend) {
  json::array out;
  for (auto& w : backend.live_windows()) {
    auto pos = w->outer_position();
    auto size = w->inner_size();
    auto facts = native_facts(*w);
    out.push_back(json::object{
        {"label", w->label()},
        {"title", opt_json(w->title())},
        {"url", opt_json(w->current_url())},
        {"visible", w->is_visible()},
        {"fullscreen", w->is_fullscreen()},
        {"maximized", w->is_maximized()},
        {"minimized", facts.minimized},
        {"focused", facts.focused},
        {"inspector", facts.inspector},
        {"process_ends", facts.process_ends},
        {"zoom", facts.zoom},
        {"zoom_shown", facts.zoom_shown},
        {"find", facts.find},
        {"x", pos ? Json(pos->x) : Json(nullptr)},
        {"y", pos ? Json(pos->y) : Json(nullptr)},
        {"width", size ? Json(size->width) : Json(nullptr)},
        {"height", size ? Json(size->height) : Json(nullptr)},
    });
  }
  return out;
}

// Each path must call `reply` exactly once: without it the client waits for an answer that never
// comes. `req` lives only as long as this call, so an operation that finishes later has to copy
// what it needs, as op_eval and op_screenshot do.
void handle(Backend& backend, const json::object& req, Reply reply) {
  const std::string op = str_arg(req, "op");
  if (op == "eval") return op_eval(backend, req, std::move(reply));
  if (op == "screenshot") return op_screenshot(backend, req, std::move(reply));
  if (op == "windows") return reply(windows_value(backend));
  if (op == "pid") return reply(Json(int64_t(getpid())));
  if (op == "opened") {
    json::array out;
    for (auto& url : backend.opened) out.push_back(json::string(url));
    return reply(Json(std::move(out)));
  }
  if (op == "downloads") {
    json::array out;
    for (auto& d : backend.downloads) {
      out.push_back(json::object{{"url", d.url},
                                 {"path", d.path},
                                 {"state", d.state},
                                 {"error", d.error.empty() ? Json(nullptr) : Json(d.error)}});
    }
    return reply(Json(std::move(out)));
  }
  if (op == "boxes") {
    json::array out;
    for (const auto& b : backend.open_boxes) {
      // The accepting button comes first and the declining one second, the order that answer_box
      // relies on. A box that asks nothing has just "OK"; a question with neither label set lists
      // "Yes" and "No".
      json::array buttons{Json("OK")};
      if (b.box.ask) {
        buttons = {Json(b.box.accept_label.empty() ? "Yes" : b.box.accept_label),
                   Json(b.box.decline_label.empty() ? "No" : b.box.decline_label)};
      }
      out.push_back(json::object{{"id", b.id},
                                 {"title", b.box.title},
                                 {"text", b.box.text},
                                 {"kind", b.box.kind == MessageKind::Warning ? "warning" : "info"},
                                 {"buttons", std::move(buttons)}});
    }
    return reply(Json(std::move(out)));
  }
  if (op == "answer_box") {
    // {"box": id, "accept": true|false}: as if the user chose the first or the second button.
    const auto* id = req.if_contains("box");
    const auto* accept = req.if_contains("accept");
    for (const auto& b : backend.open_boxes) {
      // Only an integer id can match; a missing id, a string or 3.0 falls through to "no such
      // box".
      if (id && id->is_int64() && b.id == id->get_int64()) {
        // A missing "accept", or one that is not a boolean, declines.
        const bool yes = accept && accept->is_bool() && accept->get_bool();
        const bool labelled = b.box.ask && !b.box.accept_label.empty();
        // Goes through the dialog's own response signal, as a click does. The handler runs within
        // this call, so the box is gone and its answer delivered before the reply is sent.
        gtk_dialog_response(b.dialog, yes ? (labelled ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK)
                                          : GTK_RESPONSE_REJECT);
        // The loop must end here: the response handler has erased this entry from open_boxes, so
        // `b` and the iterator are no longer valid.
        return reply(Json(true));
      }
    }
    return reply(std::unexpected("no such box"));
  }
  if (op == "monitors") {
    json::array out;
    for (auto& m : backend.monitors()) {
      out.push_back(json::object{{"name", m.name},
                                 {"x", m.x},
                                 {"y", m.y},
                                 {"width", m.width},
                                 {"height", m.height},
                                 {"scale", m.scale},
                                 {"primary", m.primary}});
    }
    return reply(Json(std::move(out)));
  }
  if (op == "minimize" || op == "hide") {
    auto window = window_arg(backend, req);
    if (!window) return reply(std::unexpected("no such window"));
    if (op == "minimize") {
      gtk_window_iconify(window->native());
    } else {
      gtk_widget_hide(GTK_WIDGET(window->native()));
    }
    return reply(Json(nullptr));
  }
  if (op == "move") {
    // What a user's drag does: out of full screen, then elsewhere (logical pixels).
    auto window = window_arg(backend, req);
    if (!window) return reply(std::unexpected("no such window"));
    // A missing or non-integer coordinate counts as 0: {"x": 100} alone moves the window to 100,
    // 0.
    auto num = [&](const char* key) {
      auto* v = req.if_contains(key);
      return v && v->is_int64() ? int(v->get_int64()) : 0;
    };
    gtk_window_unfullscreen(window->native());
    gtk_window_move(window->native(), num("x"), num("y"));
    return reply(Json(nullptr));
  }
  if (op == "navigate" || op == "close") {
    auto window = window_arg(backend, req);
    if (!window) return reply(std::unexpected("no such window"));
    auto done = op == "navigate" ? window->navigate(str_arg(req, "url")) : window->close();
    // Neither operation has a result of its own, so success is null; a failure passes on the
    // window's error text.
    return reply(done ? Result<Json>(Json(nullptr)) : std::unexpected(done.error()));
  }
  if (op == "menu") {
    // "id" is the request's own id, so the menu item travels as "item".
    if (backend.hooks().on_menu) backend.hooks().on_menu(str_arg(req, "item"));
    // Success only means that the request was taken: the reply is the same when no menu hook is
    // set, and the item is not checked here.
    return reply(Json(nullptr));
  }
  reply(std::unexpected("unknown op: " + op));
}

// Declared ahead because on_line and read_next call each other.
void read_next(std::shared_ptr<Client> client, Backend* backend);

void on_line(GObject* source, GAsyncResult* res, gpointer data) {
  // Each read has its own heap context, owned from here on. The copies taken below keep the client
  // alive for the rest of the function.
  std::unique_ptr<std::pair<std::shared_ptr<Client>, Backend*>> ctx(
      static_cast<std::pair<std::shared_ptr<Client>, Backend*>*>(data));
  auto [client, backend] = *ctx;
  gsize length = 0;
  char* line =
      g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), res, &length, nullptr);
  // No new read is started, so the context's reference goes away here. The connection closes at
  // once, or after the last unfinished reply if a script or screenshot is still running.
  if (!line) return;  // end of stream or error: the client is dropped
  std::string text(line, length);
  g_free(line);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    // A bad line costs only itself: it is answered with a null id, as none could be read, and
    // reading goes on.
    send(client, nullptr, std::unexpected("request is not a JSON object"));
  } else {
    const json::object& req = parsed->get_object();
    // Echoed as it came, whatever its JSON type.
    Json id = req.contains("id") ? req.at("id") : Json(nullptr);
    // The callback holds the client, so a late answer still has an open stream to go to.
    handle(*backend, req, [client, id](Result<Json> result) { send(client, id, result); });
  }
  // Asked for only after the current line has been handled, so one read at a time is pending on
  // the stream. It does not wait for late replies.
  read_next(std::move(client), backend);
}

void read_next(std::shared_ptr<Client> client, Backend* backend) {
  // Fetched first, because the client is moved into the context in the same call that uses the
  // stream.
  GDataInputStream* in = client->in;
  g_data_input_stream_read_line_async(
      in, G_PRIORITY_DEFAULT, nullptr, &on_line,
      new std::pair<std::shared_ptr<Client>, Backend*>(std::move(client), backend));
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto client = std::make_shared<Client>();
  // The service gives up its own reference after the signal, so the client takes one to keep the
  // connection open.
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  client->out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next(std::move(client), static_cast<Backend*>(data));
  return TRUE;
}

}  // namespace

struct DevControl::Impl {
  GSocketService* service = nullptr;
  std::string path;
  // Accepting stops first, then the listening socket closes, and last its file is removed.
  // Connections already accepted are not closed here; they end with their Client.
  ~Impl() {
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
    }
    if (!path.empty()) unlink(path.c_str());
  }
};

DevControl::DevControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete it from the header, which only
// declares it.
DevControl::~DevControl() = default;

// An empty variable counts as unset and gives a null pointer as a success, so callers must check
// the pointer as well as the result.
Result<std::shared_ptr<DevControl>> DevControl::start_from_env(Backend& backend) {
  const char* path = std::getenv("LUMORA_DEV_CONTROL");
  if (!path || !*path) return nullptr;
  // A socket left by an earlier run is replaced; anything else at the path is an error.
  struct stat st {};
  // lstat looks at the path itself: a symbolic link, even one to a socket, is left in place, and
  // listening then fails on it.
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
  auto impl = std::make_unique<Impl>();
  impl->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  gboolean ok =
      g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!ok) {
    std::string message = "control socket " + std::string(path) + ": " + error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  // Set only once listening has succeeded. On the failure path above it is still empty, so the
  // destructor of Impl does not delete whatever else occupies the path.
  impl->path = path;
  // The backend is passed as a bare pointer and goes on into each read, so it must outlive the
  // service and its clients.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(&on_incoming), &backend);
  g_socket_service_start(impl->service);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<DevControl>(new DevControl(std::move(impl)));
}

}  // namespace lumora::platform::gtk
