// Opens one window on a page served by a trivial local_page hook. For trying the backend by
// hand (with LUMORA_DEV_CONTROL set, it is also driven through the control socket).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "backends/gtk/gtk_app.hpp"

using namespace lumora;
using namespace lumora::platform;

namespace {
// Each link exercises one hook: the mail link goes to navigate, the target="_blank" link to
// new_window and the file to download. The script is a separate file because the policy sent with
// this page allows inline styles but not inline scripts.
constexpr const char* kPage = R"(<!doctype html><html><head><title>Try page</title>
<style>body{font:20px sans-serif;background:#e8f0ff}</style></head><body>
<h1>Lumora backend</h1><p id="flag">desktop: <span id="d"></span></p>
<a id="ext" href="mailto:someone@example.org">mail</a>
<a id="pop" href="lumora://localhost/popup.html" target="_blank">pop-up</a>
<a id="dl" href="lumora://localhost/file.bin">download</a>
<script src="main.js"></script></body></html>)";
// Shows "desktop: true" when the main window's bootstrap script ran before this one, and "desktop:
// undefined" when it did not.
constexpr const char* kScript =
    "document.getElementById('d').textContent = String(window.__LUMORA_DESKTOP__);";
constexpr const char* kPopup = "<!doctype html><title>Pop-up page</title><p>pop-up</p>";
// Position and size are each queried once, so the test and the printed values belong to the same
// answer. An unavailable position prints as -1,-1 and an unavailable size as 0x0.
void report(const char* step, Window& w) {
  auto p = w.outer_position();
  auto s = w.inner_size();
  std::fprintf(stderr, "[try] %s: visible=%d fullscreen=%d pos=%d,%d size=%ux%u\n", step,
               int(w.is_visible()), int(w.is_fullscreen()), p ? p->x : -1, p ? p->y : -1,
               s ? s->width : 0, s ? s->height : 0);
}

// The output placement sequence, driven from a worker thread as the core does.
void place_from_worker(App& app, const WindowOptions& page) {
  // Starts hidden, without focus or decorations; the worker shows and places it later. It shares
  // the main page's hooks.
  WindowOptions o;
  o.label = "output-test";
  o.url = "lumora://localhost/popup.html";
  o.title = "Output";
  o.inner_size = LogicalSize{1280, 720};
  o.resizable = false;
  o.decorations = false;
  o.visible = false;
  o.focus = false;
  o.skip_taskbar = true;
  o.hooks = page.hooks;
  auto w = app.create_window(o);
  if (!w) return;
  // The pauses give the window system time to carry out a request before the next step or report.
  // The thread holds its own copy of the window handle and goes on using it after the close.
  std::thread([&app, w = *w] {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(1s);
    report("created", *w);
    (void)w->show();
    (void)w->set_outer_position(PhysicalPoint{1920, 0});
    (void)w->set_inner_size(PhysicalSize{1920, 1080});
    // The window is placed before it goes full-screen, so that it fills the monitor it was moved
    // to. With a first monitor 1920 pixels wide, x = 1920 is the left edge of the one to its
    // right.
    std::this_thread::sleep_for(150ms);
    (void)w->set_fullscreen(true);
    std::this_thread::sleep_for(1s);
    report("placed", *w);
    (void)w->set_fullscreen(false);
    std::this_thread::sleep_for(900ms);
    report("left full-screen", *w);
    (void)w->hide();
    report("hidden", *w);
    auto found = app.find_window("main");
    std::fprintf(stderr, "[try] main found from worker: %d\n", int(bool(found)));
    (void)w->close();
    std::this_thread::sleep_for(300ms);
    // Asks a closed window to show itself and prints either "ok" or the error that comes back.
    auto closed = w->show();
    std::fprintf(stderr, "[try] request after close: %s\n", closed ? "ok" : closed.error().c_str());
    app.post_to_ui([] { std::fprintf(stderr, "[try] posted work ran\n"); });
  }).detach();
}

}  // namespace

// The hooks capture app, popups and main_options by reference, so these locals must stay in place
// while the loop runs; run is therefore called from here. A failed build exits with 1.
int main() {
  std::unique_ptr<App> app = make_gtk_app();
  WindowOptions main_options;
  int popups = 0;
  AppHooks hooks;
  hooks.app_id = "test.lumora.try";
  // Echoes the call's name and its caller, so a page can see which frame and window label it was
  // identified by.
  hooks.on_page_call = [](PageCall&& call) {
    call.respond.resolve(json::object{{"name", call.name},
                                      {"frame", call.caller.frame_url},
                                      {"label", call.caller.window_label}});
  };
  hooks.on_window_event = [](Window& w, WindowEvent e) {
    std::fprintf(stderr, "[try] %s event %d\n", w.label().c_str(), int(e));
  };
  hooks.on_second_launch = [&app](const std::string&) {
    std::fprintf(stderr, "[try] second launch\n");
    // Does nothing when the main window no longer exists. The launch token is ignored here.
    if (auto main = app->find_window("main")) {
      (void)main->unminimize();
      (void)main->show();
      (void)main->focus();
    }
  };
  hooks.on_menu = [](const std::string& id) {
    std::fprintf(stderr, "[try] menu %s\n", id.c_str());
  };
  // Paths are compared exactly, so "/" is answered with 404 rather than the index page.
  hooks.local_page = [](std::string_view path) {
    if (path == "/index.html") {
      return LocalResponse{
          200,
          "text/html; charset=utf-8",
          kPage,
          {{"Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'"}}};
    }
    if (path == "/main.js") return LocalResponse{200, "text/javascript", kScript, {}};
    if (path == "/popup.html") return LocalResponse{200, "text/html", kPopup, {}};
    if (path == "/file.bin")
      return LocalResponse{200, "application/octet-stream", "0123456789", {}};
    return LocalResponse{404, "text/plain", "not found", {}};
  };
  PageHooks page;
  page.navigate = [&app](const std::string& url) {
    // rfind with position 0 tests only the start of the URL, so an address that merely contains
    // "mailto:" further on still answers true.
    if (url.rfind("mailto:", 0) != 0) return true;
    app->open_external(url);
    return false;
  };
  page.download = [](const DownloadStart& d) -> std::optional<std::filesystem::path> {
    std::fprintf(stderr, "[try] download %s -> %s\n", d.url.c_str(), d.proposed_path.c_str());
    // Without the variable, or without a proposed path, the hook names no file of its own. With
    // both, "/tmp/file.bin" becomes "/tmp/reserved-file.bin".
    if (!std::getenv("LUMORA_TRY_RESERVE") || d.proposed_path.empty()) return std::nullopt;
    // Reserve a fresh empty file, as the core does, and let the download overwrite only it.
    std::filesystem::path p = d.proposed_path;
    p.replace_filename("reserved-" + p.filename().string());
    std::ofstream(p).close();
    return p;
  };
  page.new_window = [&](const NewWindowRequest& r) -> std::optional<WindowOptions> {
    std::fprintf(stderr, "[try] new window %s\n", r.url.c_str());
    WindowOptions o;
    // Labels count up as popup-0, popup-1 and so on, so two pop-ups never share one.
    o.label = "popup-" + std::to_string(popups++);
    o.url = "about:blank";
    o.title = "Lumora";
    o.title_follows_page = true;
    // Read when a pop-up is requested, by which time main_options.hooks has been filled in below.
    // Pop-ups thereby get this same hook and can open further ones.
    o.hooks = main_options.hooks;
    return o;
  };
  main_options.label = "main";
  main_options.url = "lumora://localhost/index.html";
  main_options.title = "Lumora";
  main_options.inner_size = LogicalSize{1280, 820};
  main_options.min_inner_size = LogicalSize{900, 600};
  main_options.centered = true;
  main_options.bootstrap_script = "window.__LUMORA_DESKTOP__ = true;";
  main_options.hooks = page;
  hooks.setup = [&]() -> Result<> {
    auto w = app->create_window(main_options);
    if (!w) return std::unexpected(w.error());
    // Only the presence of the variable counts, so an empty value also turns the sequence on; the
    // dialog below works the same way.
    if (std::getenv("LUMORA_TRY_THREADS")) place_from_worker(*app, main_options);
    if (std::getenv("LUMORA_TRY_DIALOG")) {
      app->message_box({"Update", "Restart now?", true}, [](bool yes) {
        std::fprintf(stderr, "[try] dialog answer %d\n", int(yes));
      });
    }
    return {};
  };
  auto built = app->build(std::move(hooks));
  if (!built) {
    std::fprintf(stderr, "error while running Lumora: %s\n", built.error().c_str());
    return 1;
  }
  // A secondary launch leaves before the loop starts, and with 0, because it is not a failure.
  if (*built == LaunchRole::Secondary) return 0;
  return app->run();
}
