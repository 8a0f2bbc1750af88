// Non-modal message and question boxes; the answer comes back on the UI thread.
#include "platform/gtk/backend.hpp"

namespace lumora::platform::gtk {

namespace {
using Answer = std::function<void(bool)>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& answer = *static_cast<Answer*>(data);
  // Moved out before the destroy because the stored Answer is deleted along with the signal
  // connection. Clearing it means a repeated response finds nothing to call.
  Answer once = std::move(answer);
  answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the box without a button gives another response code, so it counts as false.
  if (once) once(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}
}  // namespace

void Backend::message_box(const MessageBox& box, std::function<void(bool)> answer) {
  post_to_ui([box, answer = std::move(answer)]() mutable {
    // The text goes in through "%s", so a percent sign in it is shown as it is and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GtkDialogFlags{}, box.ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        box.ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", box.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&on_response), new Answer(std::move(answer)),
        [](gpointer p, GClosure*) { delete static_cast<Answer*>(p); }, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

}  // namespace lumora::platform::gtk
