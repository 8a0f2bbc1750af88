#include <cstdio>
#include <cstdlib>

#include "config/build_settings.hpp"
#include "backends/gtk/backend.hpp"
#include "backends/gtk/bridge.hpp"
#include "backends/gtk/dev_control.hpp"
#include "backends/gtk/gtk_app.hpp"
#include "backends/gtk/print.hpp"

namespace lumora::platform {

std::unique_ptr<App> make_gtk_app() { return std::make_unique<gtk::Backend>(); }

}  // namespace lumora::platform

namespace lumora::platform::gtk {

namespace {
constexpr std::string_view kSetupOpenedNoWindow = "the setup step opened no window.";
}  // namespace

Backend::Backend() : ui_(std::make_shared<UiQueue>()) {}

Backend::~Backend() {
  // The core's hooks may capture what is already gone by now (run() has returned): none of them
  // runs from here on. Native windows go next, so no signal reaches a half-destroyed backend.
  hooks_ = AppHooks{};
  for (auto [instance, id] : monitor_signals_) g_signal_handler_disconnect(instance, id);
  destroy_windows();
  dev_control_.reset();
  ui_->close();
  if (context_) g_object_unref(context_);
}

void Backend::assert_ui_thread() const {
  if (!ui_->on_ui_thread()) {
    std::fputs("internal fault: GTK backend used off the UI thread\n", stderr);
    std::abort();
  }
}

std::chrono::system_clock::time_point Backend::now() const {
  return std::chrono::system_clock::now();
}

namespace {
// The icon every window shows in the task bar and switcher, at the usual sizes. A broken image
// leaves the platform's own icon.
void set_default_icon(const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  GdkPixbuf* full = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    full = gdk_pixbuf_loader_get_pixbuf(loader);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (full) {
    GList* icons = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_object_unref(loader);
}
}  // namespace

Result<LaunchRole> Backend::build(AppHooks hooks) {
  assert_ui_thread();
  if (built_) return std::unexpected("The application has already been built.");
  hooks_ = std::move(hooks);

  auto role = claim_single_instance(
      hooks_.app_id,
      [this](const std::string& launch_token) {
        if (hooks_.on_second_launch) hooks_.on_second_launch(launch_token);
      },
      launch_token_from_environment());
  if (!role) return std::unexpected(role.error());
  if (*role == InstanceRole::Secondary) {
    hooks_ = AppHooks{};
    return LaunchRole::Secondary;
  }

  // Both parts of the window class (X11's WM_CLASS) are the application id, as the desktop
  // entry's name and StartupWMClass are, so docks group the window with its launcher.
  g_set_prgname(hooks_.app_id.c_str());
  g_set_application_name(std::string(build::kProductName).c_str());
  // Output windows are placed on chosen monitors, which Wayland does not let a client do: under
  // Wayland the shell runs through XWayland, and uses Wayland itself only where there is none.
  // GDK_BACKEND, when set, still wins.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("Cannot open the display.");
  // After the toolkit's start-up, which sets the class to the capitalised program name.
  gdk_set_program_class(hooks_.app_id.c_str());
  set_default_icon(hooks_.window_icon_png);
  monitor_signals_ = watch_monitors(*this);

  if (auto started = start_services(); !started) return std::unexpected(started.error());
  built_ = true;
  return LaunchRole::Primary;
}

namespace {
// WebKitGTK keeps cookies for the session only unless told where to store them; sign-ins and the
// desktop cookie last across runs, in this profile's own data folder.
void keep_cookies(WebKitWebContext* context, const std::string& app_id) {
  gchar* dir = g_build_filename(g_get_user_data_dir(), app_id.c_str(), "webview", nullptr);
  g_mkdir_with_parents(dir, 0700);
  gchar* file = g_build_filename(dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), file,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(file);
  g_free(dir);
}
}  // namespace

Result<> Backend::start_services() {
  context_ = webkit_web_context_new();
  keep_cookies(context_, hooks_.app_id);
  register_local_scheme(*this);
  setup_bridge(context_);
  wire_downloads(*this);
  if constexpr (build::kDevProfile) {
    configure_dev_network(context_);
    auto control = DevControl::start_from_env(*this);
    if (!control) return std::unexpected(control.error());
    dev_control_ = std::move(*control);
    record_opened_only = dev_control_ != nullptr;
  }
  return {};
}

int Backend::run() {
  assert_ui_thread();
  if (!built_ || ran_) {
    std::fputs("error while running Lumora: the application was not built\n", stderr);
    return 1;
  }
  ran_ = true;
  if (!exit_status_) {
    // The setup step runs first, before any other event of the loop. A failure ends the loop
    // like any quit, so the windows it opened close the usual way.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Backend*>(data);
          if (self->hooks_.setup && !self->exit_status_) {
            auto ok = self->hooks_.setup();
            // The loop ends with the last window; a setup that left none would never end it.
            if (ok && !self->exit_status_ && self->live_windows().empty())
              ok = std::unexpected(std::string(kSetupOpenedNoWindow));
            if (!ok) {
              std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
              std::fflush(stderr);
              self->end_loop(1);
            }
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
  }
  // Windows still open (a quit) close now, while the hooks they report to are alive; workers
  // still waiting for the UI thread are released; then no hook runs again.
  destroy_windows();
  ui_->close();
  hooks_ = AppHooks{};
  return exit_status_.value_or(0);
}

void Backend::quit(int status) {
  if (on_ui_thread()) {
    end_loop(status);
  } else {
    post_to_ui([this, status] { end_loop(status); });
  }
}

void Backend::end_loop(int status) {
  assert_ui_thread();
  if (!exit_status_) exit_status_ = status;
  end_print_dialogs();  // each runs a loop of its own, which the main loop would wait for
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Backend::destroy_windows() {
  assert_ui_thread();
  closing_ = true;
  for (auto& window : live_windows()) {
    if (window->native()) gtk_widget_destroy(GTK_WIDGET(window->native()));
  }
  // Anything left never got a native window of its own.
  std::lock_guard lock(registry_mutex_);
  registry_.clear();
}

// --- windows -----------------------------------------------------------------------------------

Result<std::shared_ptr<Window>> Backend::create_window(const WindowOptions& options) {
  return ui_->call<Result<std::shared_ptr<Window>>>(
      [&]() -> Result<std::shared_ptr<Window>> {
        if (!built_) return std::unexpected("The application has not been built.");
        WebKitWebView* view = new_page_view(*this, options);
        auto window = build_window(options, view, options.visible);
        if (!window) return std::unexpected(window.error());
        webkit_web_view_load_uri(view, options.url.c_str());
        return std::shared_ptr<Window>(*window);
      },
      std::unexpected(std::string(kAppEnded)));
}

std::shared_ptr<Window> Backend::find_window(std::string_view label) {
  std::lock_guard lock(registry_mutex_);
  auto it = registry_.find(label);
  return it == registry_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<NativeWindow>> Backend::live_windows() {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::shared_ptr<NativeWindow>> out;
  for (auto& [label, window] : registry_) out.push_back(window);
  return out;
}

void Backend::window_event(NativeWindow& window, WindowEvent event) {
  assert_ui_thread();
  if (hooks_.on_window_event) hooks_.on_window_event(window, event);
}

void Backend::window_destroyed(NativeWindow& window) {
  assert_ui_thread();
  auto keep = window.shared_from_this();
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(window.label());
    if (it != registry_.end() && it->second.get() == &window) registry_.erase(it);
  }
  window_event(window, WindowEvent::Destroyed);
  // The handler may have opened another window; the loop ends only with the last one.
  bool last = false;
  {
    std::lock_guard lock(registry_mutex_);
    last = registry_.empty();
  }
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace lumora::platform::gtk
