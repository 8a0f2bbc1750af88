// Page views: the bootstrap script, the navigation/response policy, pop-up windows and the bridge.
#include <cstdlib>
#include <string_view>

#include "config/build_settings.hpp"
#include "backends/gtk/backend.hpp"
#include "backends/gtk/bridge.hpp"
#include "platform/page_host/plans.hpp"
#include "platform/page_host/keys.hpp"

namespace lumora::platform::gtk {

namespace {

constexpr const char* kViewStateKey = "lumora-view-state";
// The script world of the history keys, apart from the page's and the bridge's.
constexpr const char* kKeysWorld = "lumora-keys";

// The pop-up options waiting for WebKit's ready-to-show, kept on the new view.
constexpr const char* kPendingShowKey = "lumora-pending-show";
struct PendingShow {
  bool visible = true;
  bool focus = true;
  bool has_size = false, has_position = false;
};

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  ViewState* state = view_state(view);
  if (!state) return FALSE;
  state->backend->assert_ui_thread();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (state->hooks.navigate && !state->hooks.navigate(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return FALSE;  // goes on to "create", where the new-window hook decides
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;  // the default also turns "attachment" responses into downloads
    }
    default:
      return FALSE;
  }
}

void on_ready_to_show(WebKitWebView* view, gpointer) {
  auto* pending = static_cast<PendingShow*>(g_object_get_data(G_OBJECT(view), kPendingShowKey));
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!pending || !GTK_IS_WINDOW(top)) return;
  // The page's requested geometry is known only now, after the saved window state was applied
  // on Created: what the page asked for wins. Its width and height are the page area (inner),
  // its left and top the frame's corner (outer), as gtk_window_resize and gtk_window_move take.
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  if (geometry.width > 0 && geometry.height > 0 && !pending->has_size) {
    gtk_window_resize(GTK_WINDOW(top), geometry.width, geometry.height);
  }
  // WebKit reports a page that asked for no position as asking for (0, 0), so the two cannot be
  // told apart: the position it reports is always taken, and a page's (0, 0) is honoured (over
  // the place the window state restored, too).
  if (!pending->has_position) gtk_window_move(GTK_WINDOW(top), geometry.x, geometry.y);
  bool visible = pending->visible, focus = pending->focus;
  g_object_set_data(G_OBJECT(view), kPendingShowKey, nullptr);
  if (visible) {
    gtk_widget_show(top);
    if (focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
}

// What every page view has, pop-ups included.
bool inspector_wanted() {
  if constexpr (!build::kDevProfile) return false;
  const char* on = std::getenv("LUMORA_DEV_INSPECTOR");
  return on && std::string_view(on) == "1";
}

WebKitSettings* new_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, inspector_wanted());
  // Every window.open reaches "create", so the new-window hook decides, gesture or not.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  return s;
}

// Pop-ups share their opener's web process, and WebKitGTK keeps most of what a composited page
// took there after the page has closed (about 4 MB per closed pop-up here, in a bare WebKit
// window as much as in the shell; bench/popups). Payment and sign-in pages need no GPU
// compositing, so pop-ups draw without it and give their memory back; window.opener still works.
WebKitSettings* popup_settings() {
  static WebKitSettings* settings = [] {
    WebKitSettings* s = new_settings();
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return s;
  }();
  return settings;
}

GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer) {
  ViewState* state = view_state(opener);
  if (!state || !state->hooks.new_window) return nullptr;
  Backend& backend = *state->backend;
  backend.assert_ui_thread();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page's window features reach the new view only after this signal; they are applied at
  // ready-to-show, so the request carries the address alone.
  NewWindowRequest request{.url = uri ? uri : ""};
  auto options = state->hooks.new_window(request);
  if (page_host::popup_action(options) == page_host::PopupAction::Refuse) return nullptr;

  // A pop-up must be related to its opener (WebKit aborts on an unrelated view); a related view
  // shares the opener's content manager, which already holds the bootstrap script.
  // A related view does not take its opener's settings: the shell's own are given again.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                            "settings", popup_settings(), nullptr));
  auto* pending = new PendingShow{options->visible, options->focus, options->inner_size.has_value(),
                                  options->outer_position.has_value()};
  g_object_set_data_full(G_OBJECT(view), kPendingShowKey, pending,
                         [](gpointer p) { delete static_cast<PendingShow*>(p); });
  g_signal_connect(view, "ready-to-show", G_CALLBACK(&on_ready_to_show), nullptr);
  auto window = backend.build_window(*options, view, false);
  if (!window) return nullptr;
  return GTK_WIDGET(view);
}

// A view whose web process has ended loads again from the main loop, not from inside WebKit's
// own notification. The view may be gone by then.
struct Recovery {
  GWeakRef view;
  PageHooks::AfterCrash after;
};

gboolean run_recovery(gpointer data) {
  auto* recovery = static_cast<Recovery*>(data);
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&recovery->view))) {
    if (recovery->after.reload) {
      webkit_web_view_reload(view);
    } else if (!recovery->after.load.empty()) {
      webkit_web_view_load_uri(view, recovery->after.load.c_str());
    }
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void free_recovery(gpointer data) {
  auto* recovery = static_cast<Recovery*>(data);
  g_weak_ref_clear(&recovery->view);
  delete recovery;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  ViewState* state = view_state(view);
  if (!state) return;
  state->backend->assert_ui_thread();
  ++state->process_ends;
  if (!state->hooks.web_process_ended) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto after = state->hooks.web_process_ended(uri ? uri : "");
  if (!after.reload && after.load.empty()) return;
  auto* recovery = new Recovery{{}, std::move(after)};
  g_weak_ref_init(&recovery->view, view);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &run_recovery, recovery, &free_recovery);
}

// The web inspector stays off in every build; a developer may turn it on in a dev build only.
}  // namespace

ViewState* view_state(WebKitWebView* view) {
  return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
}

WebKitSettings* page_settings() {
  static WebKitSettings* settings = new_settings();
  return settings;
}

WebKitWebView* new_page_view(Backend& backend, const WindowOptions& options) {
  backend.assert_ui_thread();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.bootstrap_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        options.bootstrap_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (options.browser_keys) {
    // In a world of the shell's own: no page script can reach or replace its listener.
    const std::string keys = page_host::history_keys_script();
    WebKitUserScript* script = webkit_user_script_new_for_world(
        keys.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kKeysWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                            "user-content-manager", content, "settings",
                                            page_settings(), nullptr));
  g_object_unref(content);
  return view;
}

void wire_page_view(Backend& backend, WebKitWebView* view, const std::string& label,
                    const PageHooks& hooks) {
  backend.assert_ui_thread();
  auto* state = new ViewState{&backend, label, hooks};
  g_object_set_data_full(G_OBJECT(view), kViewStateKey, state,
                         [](gpointer p) { delete static_cast<ViewState*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), nullptr);
  attach_bridge(view, label, backend.hooks(), backend.ui_queue());
}

}  // namespace lumora::platform::gtk
