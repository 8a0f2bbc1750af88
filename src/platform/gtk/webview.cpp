// Page views: the bootstrap script, the navigation/response policy, pop-up windows and the bridge.
#include "config/build_settings.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/bridge.hpp"

namespace lumora::platform::gtk {

namespace {

constexpr const char* kViewStateKey = "lumora-view-state";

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
  // The page's requested geometry is known only now.
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  if (geometry.width > 0 && geometry.height > 0 && !pending->has_size) {
    gtk_window_resize(GTK_WINDOW(top), geometry.width, geometry.height);
  }
  if ((geometry.x != 0 || geometry.y != 0) && !pending->has_position) {
    gtk_window_move(GTK_WINDOW(top), geometry.x, geometry.y);
  }
  bool visible = pending->visible, focus = pending->focus;
  g_object_set_data(G_OBJECT(view), kPendingShowKey, nullptr);
  if (visible) {
    gtk_widget_show(top);
    if (focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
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
  if (!options) return nullptr;

  // A pop-up must be related to its opener (WebKit aborts on an unrelated view); a related view
  // shares the opener's content manager, which already holds the bootstrap script.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, nullptr));
  auto* pending = new PendingShow{options->visible, options->focus, options->inner_size.has_value(),
                                  options->position.has_value()};
  g_object_set_data_full(G_OBJECT(view), kPendingShowKey, pending,
                         [](gpointer p) { delete static_cast<PendingShow*>(p); });
  g_signal_connect(view, "ready-to-show", G_CALLBACK(&on_ready_to_show), nullptr);
  auto window = backend.build_window(*options, view, false);
  if (!window) return nullptr;
  return GTK_WIDGET(view);
}

}  // namespace

ViewState* view_state(WebKitWebView* view) {
  return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
}

WebKitSettings* page_settings() {
  static WebKitSettings* settings = [] {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(s, build::kDevProfile);
    // Every window.open reaches "create", so the new-window hook decides, gesture or not.
    webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
    return s;
  }();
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
  attach_bridge(view, label, backend.hooks(), backend.ui_queue());
}

}  // namespace lumora::platform::gtk
