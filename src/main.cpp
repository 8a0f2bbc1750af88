#include "platform/gtk/gtk_app.hpp"
#include "shell/app.hpp"

int main() { return lumora::shell::run(lumora::platform::make_gtk_app()); }
