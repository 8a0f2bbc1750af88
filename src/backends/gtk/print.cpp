// A page's print() waits for its dialog, as in a browser. WebKit sends print() to this process as
// a call that holds the page's script until the "print" signal's handling is over; left to
// WebKit (the handler returns FALSE), the dialog runs right there, for the frame that called,
// and on Print the pages are laid out before the call returns. So the page's print view is what
// prints, and whatever it does after print() comes after the dialog. The shell only decides
// whether a dialog opens (the page host's gate), hands it the last print's settings, and finds
// the dialog WebKit made, to learn how it ended and to close it when its page or window goes.
#include "backends/gtk/print.hpp"

#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <vector>

#include "platform/page_host/print_gate.hpp"

namespace lumora::platform::gtk {

namespace {

using page_host::PageInput;
using page_host::PrintAsker;
using page_host::PrintEnd;
using page_host::PrintGate;

constexpr const char* kStateKey = "lumora-print";
constexpr const char* kEndingKey = "lumora-print-ending";

// Per view, freed with it.
struct PrintState {
  explicit PrintState(bool window_prints) : gate(window_prints) {}
  PrintGate gate;
  PrintAsker asker = PrintAsker::User;
  GtkDialog* dialog = nullptr;  // the open dialog, once found
};

PrintState* print_state(WebKitWebView* view) {
  return view ? static_cast<PrintState*>(g_object_get_data(G_OBJECT(view), kStateKey)) : nullptr;
}

// The dialogs open now, across windows.
std::vector<GtkDialog*>& open_dialogs() {
  static std::vector<GtkDialog*> dialogs;
  return dialogs;
}

// The last print's choices carry over to the next one while the shell runs, as in a browser.
struct LastPrint {
  GtkPrintSettings* settings = nullptr;
  GtkPageSetup* page_setup = nullptr;
};
LastPrint& last_print() {
  static LastPrint last;
  return last;
}

void keep_choices(GtkPrintUnixDialog* dialog) {
  auto& last = last_print();
  if (last.settings) g_object_unref(last.settings);
  last.settings = gtk_print_unix_dialog_get_settings(dialog);  // a new object, the printer named
  if (last.page_setup) g_object_unref(last.page_setup);
  GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(dialog);
  last.page_setup = setup ? gtk_page_setup_copy(setup) : nullptr;
}

// A view held weakly by a pending callback.
struct ViewRef {
  GWeakRef ref;
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~ViewRef() { g_weak_ref_clear(&ref); }
  WebKitWebView* get() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref)); }  // a ref
};
void free_view_ref(gpointer data) { delete static_cast<ViewRef*>(data); }

void finish(PrintState& state, PrintEnd end) {
  state.dialog = nullptr;
  if (state.gate.open()) state.gate.closed(end);
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer view) {
  PrintState* state = print_state(WEBKIT_WEB_VIEW(view));
  if (!state || state->dialog != dialog) return;
  if (response == GTK_RESPONSE_OK) keep_choices(GTK_PRINT_UNIX_DIALOG(dialog));
  const bool ended = g_object_get_data(G_OBJECT(dialog), kEndingKey) != nullptr;
  finish(*state, response == GTK_RESPONSE_OK ? PrintEnd::Printed
                 : ended                     ? PrintEnd::Ended
                                             : PrintEnd::Cancelled);
}

// Closed without a response: its close button while WebKit ran it.
void on_dialog_destroy(GtkWidget* dialog, gpointer view) {
  auto& dialogs = open_dialogs();
  std::erase(dialogs, GTK_DIALOG(dialog));
  PrintState* state = print_state(WEBKIT_WEB_VIEW(view));
  if (!state || state->dialog != GTK_DIALOG(dialog)) return;
  const bool ended = g_object_get_data(G_OBJECT(dialog), kEndingKey) != nullptr;
  finish(*state, ended ? PrintEnd::Ended : PrintEnd::Cancelled);
}

bool is_open_dialog(GtkWindow* window) {
  const auto& dialogs = open_dialogs();
  return std::find(dialogs.begin(), dialogs.end(), GTK_DIALOG(window)) != dialogs.end();
}

// The print dialog WebKit has just shown over the view's window, taken on as the view's.
bool find_dialog(WebKitWebView* view, PrintState& state) {
  if (state.dialog) return true;
  if (!state.gate.open()) return false;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    if (GTK_IS_PRINT_UNIX_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        GTK_WIDGET(gtk_window_get_transient_for(window)) == top && !is_open_dialog(window))
      found = GTK_DIALOG(window);
  }
  g_list_free(windows);
  if (!found) return false;
  state.dialog = found;
  open_dialogs().push_back(found);
  g_signal_connect_object(found, "response", G_CALLBACK(&on_dialog_response), view,
                          GConnectFlags{});
  g_signal_connect_object(found, "destroy", G_CALLBACK(&on_dialog_destroy), view,
                          GConnectFlags{});
  return true;
}

// Looks for the dialog until it is there or the print is over: WebKit shows it once the
// handler has returned, from a loop of its own that runs this.
gboolean look_for_dialog(gpointer data) {
  WebKitWebView* view = static_cast<ViewRef*>(data)->get();
  if (!view) return G_SOURCE_REMOVE;
  PrintState* state = print_state(view);
  const bool again = state && state->gate.open() && !find_dialog(view, *state);
  g_object_unref(view);
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// An operation that went without a dialog ever being seen (WebKit showed none) ends the print.
void on_operation_gone(gpointer data, GObject*) {
  auto* held = static_cast<ViewRef*>(data);
  if (WebKitWebView* view = held->get()) {
    if (PrintState* state = print_state(view); state && state->gate.open() && !state->dialog)
      finish(*state, PrintEnd::Ended);
    g_object_unref(view);
  }
  delete held;
}

void begin(WebKitWebView* view, PrintState& state, WebKitPrintOperation* operation,
           PrintAsker asker) {
  state.gate.opened();
  state.asker = asker;
  state.dialog = nullptr;
  const auto& last = last_print();
  if (last.settings) webkit_print_operation_set_print_settings(operation, last.settings);
  if (last.page_setup) webkit_print_operation_set_page_setup(operation, last.page_setup);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 10, &look_for_dialog, new ViewRef(view), &free_view_ref);
  g_object_weak_ref(G_OBJECT(operation), &on_operation_gone, new ViewRef(view));
}

// Closes the view's dialog as cancelled, its page or window going away.
void end_dialog(WebKitWebView* view) {
  PrintState* state = print_state(view);
  if (!state || !find_dialog(view, *state)) return;
  g_object_set_data(G_OBJECT(state->dialog), kEndingKey, GINT_TO_POINTER(1));
  gtk_dialog_response(state->dialog, GTK_RESPONSE_CANCEL);
}

gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  PrintState* state = print_state(view);
  if (!state || !state->gate.admit(PrintAsker::Page)) return TRUE;  // print() returns at once
  begin(view, *state, operation, PrintAsker::Page);
  return FALSE;  // WebKit's dialog, for the frame that called, print() held until it is done
}

gboolean run_user_print(gpointer data) {
  WebKitWebView* view = static_cast<ViewRef*>(data)->get();
  if (!view) return G_SOURCE_REMOVE;
  if (PrintState* state = print_state(view); state && state->gate.admit(PrintAsker::User)) {
    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    begin(view, *state, operation, PrintAsker::User);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The top document, printed on Print; the page goes on meanwhile.
    webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    g_object_unref(operation);
  }
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

// What the user does in the page lets its print() open a dialog again.
gboolean on_view_key(WebKitWebView* view, GdkEventKey* event, gpointer) {
  if (PrintState* state = print_state(view))
    state->gate.input(event->keyval == GDK_KEY_Escape ? PageInput::EscapeKey : PageInput::Key);
  return FALSE;
}

gboolean on_view_button(WebKitWebView* view, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS)
    if (PrintState* state = print_state(view)) state->gate.input(PageInput::PointerPress);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) end_dialog(view);
  if (event == WEBKIT_LOAD_COMMITTED)
    if (PrintState* state = print_state(view)) state->gate.navigated();
}

// A page held in print() cannot move itself: a new address then is the shell loading another
// page into the view, which waits for the dialog.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (PrintState* state = print_state(view); state && state->asker == PrintAsker::Page)
    end_dialog(view);
}

void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  end_dialog(view);
}

// Ends the print dialogs over `window`; how many there were.
int end_dialogs_over(GtkWindow* window) {
  int ended = 0;
  for (GtkDialog* dialog : std::vector<GtkDialog*>(open_dialogs())) {
    if (gtk_window_get_transient_for(GTK_WINDOW(dialog)) != window) continue;
    g_object_set_data(G_OBJECT(dialog), kEndingKey, GINT_TO_POINTER(1));
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    ++ended;
  }
  return ended;
}

void on_window_destroy(GtkWidget* window, gpointer) { end_dialogs_over(GTK_WINDOW(window)); }

// Asks the window to close again once its dialog has gone (its loop has unwound).
gboolean close_after_dialog(gpointer data) {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (!window) return G_SOURCE_REMOVE;
  const auto& dialogs = open_dialogs();
  const bool waiting = std::any_of(dialogs.begin(), dialogs.end(), [&](GtkDialog* d) {
    return gtk_window_get_transient_for(GTK_WINDOW(d)) == window;
  });
  if (!waiting) gtk_window_close(window);
  g_object_unref(window);
  return waiting ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// GTK drops a window's close request while a modal dialog of its group is open. A print dialog
// must never keep the user from closing a window: the request ends the dialog, then closes.
void on_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE && event->any.window) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(event->any.window, &widget);
    if (GTK_IS_WINDOW(widget) && !GTK_IS_PRINT_UNIX_DIALOG(widget) &&
        end_dialogs_over(GTK_WINDOW(widget)) > 0) {
      auto* ref = new GWeakRef;
      g_weak_ref_init(ref, widget);
      g_timeout_add_full(G_PRIORITY_DEFAULT, 10, &close_after_dialog, ref, [](gpointer p) {
        g_weak_ref_clear(static_cast<GWeakRef*>(p));
        delete static_cast<GWeakRef*>(p);
      });
      return;
    }
  }
  gtk_main_do_event(event);
}

}  // namespace

void wire_printing(GtkWindow* window, WebKitWebView* view, bool window_prints) {
  static bool guarded = false;
  if (!guarded) {
    gdk_event_handler_set(&on_event, nullptr, nullptr);
    guarded = true;
  }
  // A modal dialog takes the input of its own window group only: each window its own group.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, window);
  g_object_unref(group);
  g_object_set_data_full(G_OBJECT(view), kStateKey, new PrintState(window_prints),
                         [](gpointer p) { delete static_cast<PrintState*>(p); });
  g_signal_connect(view, "print", G_CALLBACK(&on_print_request), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(&on_view_key), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&on_view_button), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(&on_uri_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_process_gone), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_window_destroy), nullptr);
}

void print_page(WebKitWebView* view) {
  PrintState* state = print_state(view);
  if (!state) return;
  if (find_dialog(view, *state)) {
    gtk_window_present(GTK_WINDOW(state->dialog));
    return;
  }
  // Its own turn of the loop: the dialog runs a loop of its own, not inside a key's handling.
  if (state->gate.admit(PrintAsker::User))
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_user_print, new ViewRef(view), &free_view_ref);
}

void end_print_dialogs() {
  for (GtkDialog* dialog : std::vector<GtkDialog*>(open_dialogs())) {
    g_object_set_data(G_OBJECT(dialog), kEndingKey, GINT_TO_POINTER(1));
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  }
}

}  // namespace lumora::platform::gtk
