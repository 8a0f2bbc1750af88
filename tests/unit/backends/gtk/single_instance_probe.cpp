// One launch of a program that wants to be the only instance, with the launch token of its
// environment: prints its role, and as the primary serves activations until it has seen
// `expected` of them or `timeout_ms` has passed.
// Usage: probe <app_id> <expected> <timeout_ms>
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "backends/gtk/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int expected = std::atoi(argv[2]);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int activations = 0;
  auto role = lumora::platform::gtk::claim_single_instance(
      argv[1],
      [&](const std::string&) {
        if (++activations >= expected) g_main_loop_quit(loop);
      },
      lumora::platform::gtk::launch_token_from_environment());
  if (!role) {
    std::printf("error: %s\n", role.error().c_str());
    return 1;
  }
  if (*role == lumora::platform::gtk::InstanceRole::Secondary) {
    std::printf("secondary\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  if (expected > 0) {
    g_timeout_add(
        static_cast<guint>(std::atoi(argv[3])),
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
  }
  std::printf("activations %d\n", activations);
  return 0;
}
