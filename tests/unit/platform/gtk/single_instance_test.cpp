/*
 * Checks claim_single_instance against real lock files, sockets and child processes in a temporary
 * runtime directory. The fixture points XDG_RUNTIME_DIR there, and launch() starts the probe
 * program with the same directory and collects its exit status and printed role. Where the test
 * process is itself the primary, launch() also has to turn the default main context, because
 * activations from the probes arrive on it. The other tests prepare a directory by hand
 * (leftovers, a held lock, a link, a foreign owner) and look at how a claim or a probe reacts to
 * it.
 */
#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumora::platform::gtk {
namespace {

namespace fs = std::filesystem;

struct Launch {
  // Stays -1 when the probe could not be started or its output could not be read, so a check for 0
  // or 1 fails.
  int status = -1;
  std::string out;
};

// Starts the probe once per argument list, all at once, and keeps the default main context
// turning (this process may be the primary) until every probe has ended.
std::vector<Launch> launch(const fs::path& runtime_dir,
                           const std::vector<std::vector<std::string>>& arg_lists) {
  // Sized before the first spawn and not resized afterwards, because each callback keeps a pointer
  // to its element.
  std::vector<Launch> launches(arg_lists.size());
  struct Wait {
    Launch* launch;
    int* pending;
  };
  // A plain int is enough: the callbacks run on this thread, from the loop at the end that turns
  // the context.
  int pending = 0;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", runtime_dir.c_str(), TRUE);
  for (size_t i = 0; i < arg_lists.size(); ++i) {
    std::vector<const char*> argv{LUMORA_SI_PROBE};
    for (const auto& a : arg_lists[i]) argv.push_back(a.c_str());
    // The argument vector must end in a null pointer; the other entries point into arg_lists,
    // which outlives the spawn.
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    // A failed spawn is not counted in pending. Counting it would keep the final loop waiting for
    // a callback that does not come.
    if (!process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      continue;
    }
    ++pending;
    g_subprocess_communicate_utf8_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The callback owns the Wait and deletes it; the probe's result goes straight into its
          // slot of launches.
          auto* wait = static_cast<Wait*>(data);
          char* out = nullptr;
          auto* process = G_SUBPROCESS(source);
          if (g_subprocess_communicate_utf8_finish(process, result, &out, nullptr, nullptr)) {
            wait->launch->out = out ? out : "";
            wait->launch->status = g_subprocess_get_exit_status(process);
          }
          g_free(out);
          // launch() returns once this count reaches 0, so the local variable behind the pointer
          // is still alive here. The unref drops the reference that the spawn returned.
          --*wait->pending;
          g_object_unref(process);
          delete wait;
        },
        new Wait{&launches[i], &pending});
  }
  g_object_unref(launcher);
  while (pending > 0) g_main_context_iteration(nullptr, TRUE);
  return launches;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  fs::path app_dir(const std::string& app_id) const { return runtime_.path() / app_id; }
  // Uses lstat, so a link is reported as a link and not as its target. If the call fails, the
  // zeroed struct gives mode 0 and the type checks fail too.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  lumora::testing::TempDir runtime_;
};

TEST_F(SingleInstance, LaterLaunchesActivateThePrimaryOnItsMainThread) {
  int activations = 0;
  // Accumulated with &&, so a single activation outside the main context leaves it false for good.
  bool on_main_context = true;
  auto role = claim_single_instance("org.example.first", [&] {
    ++activations;
    on_main_context = on_main_context && g_main_context_is_owner(g_main_context_default());
  });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::Primary);

  // The launches run one after the other, and the role object stays alive throughout: the second
  // shows that the primary still answers after having served the first.
  for (int i = 0; i < 2; ++i) {
    auto launches = launch(runtime_.path(), {{"org.example.first", "0", "0"}});
    EXPECT_EQ(launches[0].status, 0);
    EXPECT_EQ(launches[0].out, "secondary\n");
  }
  EXPECT_EQ(activations, 2);
  EXPECT_TRUE(on_main_context);

  const fs::path dir = app_dir("org.example.first");
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / "instance.sock")));
  EXPECT_EQ(mode_of(dir / "instance.sock") & 0777, 0600u);
  EXPECT_EQ(mode_of(dir / "instance.lock") & 0777, 0600u);
}

TEST_F(SingleInstance, SimultaneousFirstLaunchesElectOnePrimary) {
  // All probes get the same arguments, as nobody knows beforehand which one wins. With 4 launches
  // the count passed is "3", and the winner must print "activations 3".
  constexpr int kLaunches = 4;
  std::vector<std::vector<std::string>> args(
      kLaunches, {"org.example.race", std::to_string(kLaunches - 1), "8000"});
  auto launches = launch(runtime_.path(), args);
  int primaries = 0, secondaries = 0;
  for (const auto& l : launches) {
    EXPECT_EQ(l.status, 0) << l.out;
    // Only the first line decides the role, so a primary with a wrong activation count is still
    // counted as one and then reported by the full comparison.
    if (l.out.starts_with("primary\n")) {
      ++primaries;
      EXPECT_EQ(l.out, "primary\nactivations " + std::to_string(kLaunches - 1) + "\n");
    } else {
      EXPECT_EQ(l.out, "secondary\n");
      ++secondaries;
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(secondaries, kLaunches - 1);
}

// A crashed primary leaves its socket file and an unlocked lock file behind; a loose directory
// mode (made by hand, or an older build) is tightened.
TEST_F(SingleInstance, LeftoversOfADeadPrimaryDoNotBlockTheNextLaunch) {
  const fs::path dir = app_dir("org.example.stale");
  fs::create_directories(dir);
  // Set with chmod because the mode create_directories gives depends on the umask.
  chmod(dir.c_str(), 0755);
  std::fclose(std::fopen((dir / "instance.lock").c_str(), "w"));
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, nobody listens
  }

  int activations = 0;
  // bind() fails with EADDRINUSE on a path that exists, so the claim cannot simply bind over the
  // leftover socket file.
  auto role = claim_single_instance("org.example.stale", [&] { ++activations; });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::Primary);
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  // A real second launch proves that the new socket answers, which the returned role alone does
  // not.
  auto launches = launch(runtime_.path(), {{"org.example.stale", "0", "0"}});
  EXPECT_EQ(launches[0].out, "secondary\n");
}

// The app is held (the lock is taken) but nobody answers: the launch reports it instead of
// starting a second shell.
TEST_F(SingleInstance, AHeldButSilentInstanceIsAnError) {
  struct Case {
    const char* name;
    bool listen_without_answering;
  };
  for (const Case& c : {Case{"no socket at all", false}, Case{"never accepts", true}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own id, "...hung1" with a listener and "...hung2" without, so neither
    // finds files left by the other.
    const std::string app_id =
        std::string("org.example.hung") + (c.listen_without_answering ? "1" : "2");
    const fs::path dir = app_dir(app_id);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    // An flock belongs to the open file description, so the probe's own open of the file conflicts
    // with it. O_CLOEXEC keeps the probe from inheriting this descriptor.
    int lock = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int listener = -1;
    if (c.listen_without_answering) {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      // The kernel completes connections into the backlog without an accept, so the probe can
      // connect but gets no answer.
      ASSERT_EQ(listen(listener, 8), 0);
    }
    auto launches = launch(runtime_.path(), {{app_id, "0", "0"}});
    EXPECT_EQ(launches[0].status, 1);
    EXPECT_TRUE(launches[0].out.starts_with("error: another instance is running"))
        << launches[0].out;
    if (listener >= 0) close(listener);
    // Closing the only descriptor releases the lock.
    close(lock);
  }
}

TEST_F(SingleInstance, RefusesUnsafePlaces) {
  // Names that would leave the runtime directory or hide in it.
  for (const char* id : {"", "..", "../escape", "a/b", ".hidden", "with space"}) {
    auto role = claim_single_instance(id, [] {});
    EXPECT_FALSE(role) << "accepted '" << id << "'";
  }
  // A directory that is a link, or that another user owns.
  const fs::path elsewhere = runtime_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The target is an ordinary directory of the same user, so the link itself is the reason for the
  // refusal.
  fs::create_directory_symlink(elsewhere, app_dir("org.example.link"));
  auto linked = claim_single_instance("org.example.link", [] {});
  EXPECT_FALSE(linked);
  // Giving a directory to another user takes root, so this part is skipped for other users.
  if (getuid() == 0) {
    fs::create_directories(app_dir("org.example.foreign"));
    ASSERT_EQ(chown(app_dir("org.example.foreign").c_str(), 65534, 65534), 0);
    auto foreign = claim_single_instance("org.example.foreign", [] {});
    ASSERT_FALSE(foreign);
    // The text is checked too, so that a refusal for some other reason does not pass.
    EXPECT_NE(foreign.error().find("another user"), std::string::npos) << foreign.error();
  }
}

}  // namespace
}  // namespace lumora::platform::gtk
