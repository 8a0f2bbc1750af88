// Non-modal message and question boxes; the answer comes back on the UI thread.
#include "backends/gtk/backend.hpp"
#include "backends/gtk/window.hpp"

namespace lumora::platform::gtk {

namespace {
struct Pending {
  Backend* backend;
  int id;
  std::function<void(bool)> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<Pending*>(data);
  auto once = std::move(pending.answer);
  pending.answer = nullptr;
  std::erase_if(pending.backend->open_boxes,
                [&](const Backend::OpenBox& b) { return b.id == pending.id; });
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the box without a choice declines.
  if (once)
    once(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
         response == GTK_RESPONSE_ACCEPT);
}
}  // namespace

void Backend::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  post_to_ui([this, box, answer = std::move(answer)]() mutable {
    const bool labelled = box.ask && !box.accept_label.empty() && !box.decline_label.empty();
    const GtkMessageType type = box.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                : box.ask && !labelled           ? GTK_MESSAGE_QUESTION
                                                                 : GTK_MESSAGE_INFO;
    const GtkButtonsType buttons = labelled  ? GTK_BUTTONS_NONE
                                   : box.ask ? GTK_BUTTONS_YES_NO
                                             : GTK_BUTTONS_OK;
    // Tied to the main window (stacked over it, grouped with it), but it never takes the keyboard
    // when it opens: somebody typing in the page must not answer it with Enter.
    auto main = std::static_pointer_cast<NativeWindow>(find_window("main"));
    GtkWindow* parent = main ? main->native() : nullptr;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags{}, type, buttons, "%s", box.text.c_str());
    if (labelled) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), box.decline_label.c_str(), GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), box.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    }
    // Enter in a question declines: accepting always takes a deliberate choice.
    if (labelled) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    if (box.ask && !labelled) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    gtk_window_set_focus_on_map(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog),
                            parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    const int id = next_box_id_++;
    open_boxes.push_back({id, box, GTK_DIALOG(dialog)});
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&on_response), new Pending{this, id, std::move(answer)},
        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

}  // namespace lumora::platform::gtk
