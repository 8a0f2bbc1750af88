/*
 * Runs claim_single_instance against real processes, sockets and file locks. The tests claim an
 * app id in this process, or play the running instance by hand with flock and a listening Unix
 * socket, or let several probes compete among themselves. Where probes are used, launch() starts
 * them and hands back what they printed and their exit status. It turns the default main context
 * while it waits, which lets a primary living in the test process answer the very probes the test
 * is waiting for. Both sides must see the same XDG_RUNTIME_DIR, so the fixture sets it here and
 * launch() sets it for its children.
 */
#include "backends/gtk/single_instance.hpp"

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
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumora::platform::gtk {
namespace {

namespace fs = std::filesystem;

// A probe that could not be started, or whose output could not be collected, keeps these defaults,
// and -1 matches no status the tests expect.
struct Launch {
  int status = -1;
  std::string out;
};

// Starts the probe once per argument list, all at once, and keeps the default main context
// turning (this process may be the primary) until every probe has ended.
std::vector<Launch> launch(const fs::path& runtime_dir,
                           const std::vector<std::vector<std::string>>& arg_lists,
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Sized in full before the first spawn, because the callbacks hold pointers to the elements and
  // a growing vector would move them.
  std::vector<Launch> launches(arg_lists.size());
  // One per child, allocated at the spawn and deleted by its completion callback. It points into
  // launch()'s locals, which stay alive because the function returns only when pending is back to
  // zero.
  struct Wait {
    Launch* launch;
    int* pending;
  };
  int pending = 0;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", runtime_dir.c_str(), TRUE);
  // Tokens of the desktop session that runs the tests must not leak into a probe. They are removed
  // before env is applied, so a test can still set either one.
  g_subprocess_launcher_unsetenv(launcher, "DESKTOP_STARTUP_ID");
  g_subprocess_launcher_unsetenv(launcher, "XDG_ACTIVATION_TOKEN");
  for (const auto& [name, value] : env)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  for (size_t i = 0; i < arg_lists.size(); ++i) {
    std::vector<const char*> argv{LUMORA_SI_PROBE};
    for (const auto& a : arg_lists[i]) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    // A failed spawn is reported and not counted as pending. Counting it would leave the loop
    // below waiting for a callback that never comes.
    if (!process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      continue;
    }
    ++pending;
    // The callback is dispatched by the iterations at the end of this function, on the same
    // thread, so pending and launches need no lock.
    g_subprocess_communicate_utf8_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* wait = static_cast<Wait*>(data);
          char* out = nullptr;
          auto* process = G_SUBPROCESS(source);
          if (g_subprocess_communicate_utf8_finish(process, result, &out, nullptr, nullptr)) {
            wait->launch->out = out ? out : "";
            wait->launch->status = g_subprocess_get_exit_status(process);
          }
          g_free(out);
          --*wait->pending;
          // Gives back the reference that the spawn returned.
          g_object_unref(process);
          delete wait;
        },
        new Wait{&launches[i], &pending});
  }
  g_object_unref(launcher);
  while (pending > 0) g_main_context_iteration(nullptr, TRUE);
  return launches;
}

// Every test gets its own directory, so locks and sockets of one test are not met by another, even
// under the same app id.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  fs::path app_dir(const std::string& app_id) const { return runtime_.path() / app_id; }
  // Uses lstat, so a symbolic link shows up as a link and not as what it points to. The result
  // still holds the file type bits; callers mask with 0777 to compare permissions alone.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  lumora::testing::TempDir runtime_;
};

// The probe's arguments "0", "0" mean that one which wrongly became primary would print that and
// exit at once, so the test fails and does not hang.
TEST_F(SingleInstance, LaterLaunchesActivateThePrimaryOnItsMainThread) {
  int activations = 0;
  bool on_main_context = true;
  auto role = claim_single_instance("org.example.first", [&](const std::string&) {
    ++activations;
    // Keeps a single wrong call visible: once false, the flag stays false. The ownership check
    // holds only on the thread that is iterating the default context, here the one inside
    // launch().
    on_main_context = on_main_context && g_main_context_is_owner(g_main_context_default());
  });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::Primary);

  for (int i = 0; i < 2; ++i) {
    auto launches = launch(runtime_.path(), {{"org.example.first", "0", "0"}});
    EXPECT_EQ(launches[0].status, 0);
    EXPECT_EQ(launches[0].out, "secondary\n");
  }
  EXPECT_EQ(activations, 2);
  EXPECT_TRUE(on_main_context);

  const fs::path dir = app_dir("org.example.first");
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / "instance.sock")));
  EXPECT_EQ(mode_of(dir / "instance.sock") & 0777, 0600u);
  EXPECT_EQ(mode_of(dir / "instance.lock") & 0777, 0600u);
}

// The launcher's token reaches the running instance: the desktop lets the window it brings
// forward have the focus only with it. DESKTOP_STARTUP_ID (it carries the click's time) first.
TEST_F(SingleInstance, ALaterLaunchHandsOverItsLaunchToken) {
  std::vector<std::string> tokens;
  auto role = claim_single_instance("org.example.token",
                                    [&](const std::string& token) { tokens.push_back(token); });
  ASSERT_TRUE(role) << role.error();
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string handed;
  };
  // Holds spaces and slashes, so it arrives intact only if the request is not split at them.
  const std::string startup = "gnome-shell/Lumora Desktop/4242-0-host_TIME123456";
  const std::vector<Case> cases = {
      {{{"DESKTOP_STARTUP_ID", startup}}, startup},
      {{{"XDG_ACTIVATION_TOKEN", "3f6c1a2e-token"}}, "3f6c1a2e-token"},
      {{{"XDG_ACTIVATION_TOKEN", "wayland"}, {"DESKTOP_STARTUP_ID", startup}}, startup},
      {{}, ""},
      {{{"DESKTOP_STARTUP_ID", "line\nbreak"}}, ""},  // not a token: activated without one
      {{{"DESKTOP_STARTUP_ID", "tab\there"}}, ""},
      {{{"DESKTOP_STARTUP_ID", std::string(300, 'a')}}, ""},
  };
  for (const auto& c : cases) {
    tokens.clear();
    auto launches = launch(runtime_.path(), {{"org.example.token", "0", "0"}}, c.env);
    EXPECT_EQ(launches[0].out, "secondary\n") << c.handed;
    // Comparing with a list of one checks two things: the launch activated the primary exactly
    // once, and with this token. A refused token must still give one activation, with an empty
    // string.
    EXPECT_EQ(tokens, std::vector<std::string>{c.handed});
  }
}

// A running shell of an older version drops a request it does not know; the later launch then
// asks as older versions did, and still hands over.
TEST_F(SingleInstance, AnOlderRunningInstanceIsAskedWithoutTheToken) {
  const fs::path dir = app_dir("org.example.older");
  fs::create_directories(dir);
  chmod(dir.c_str(), 0700);
  // The test process holds the lock for as long as this descriptor is open, which makes the probe
  // see a running instance. O_CLOEXEC keeps the descriptor out of the probe.
  int lock = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread and the probe do, so a connection made before accept() runs
  // simply waits in the backlog.
  ASSERT_EQ(listen(listener, 8), 0);
  std::vector<std::string> requests;
  // Needs its own thread because launch() occupies this one until the probe ends. Two rounds are
  // enough: the request with the token, closed without a reply, then the plain one, answered "ok".
  std::thread older([&] {
    // Answers "activate" alone, and closes on anything else, as the older version did.
    for (int i = 0; i < 2; ++i) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string line;
      char c;
      while (line.size() < 600 && read(fd, &c, 1) == 1 && c != '\n') line += c;
      requests.push_back(line);
      const bool known = line == "activate";
      if (known) (void)!write(fd, "ok\n", 3);
      close(fd);
      if (known) return;
    }
  });
  auto launches = launch(runtime_.path(), {{"org.example.older", "0", "0"}},
                         {{"DESKTOP_STARTUP_ID", "launcher_TIME99"}});
  // Joining first makes it safe to read requests, which the thread was writing without a lock.
  older.join();
  EXPECT_EQ(launches[0].out, "secondary\n");
  EXPECT_EQ(requests, (std::vector<std::string>{"activate launcher_TIME99", "activate"}));
  close(listener);
  close(lock);
}

// Each probe is told to expect three activations, one from each of the others. The winner stops at
// the third, so its count is 3; if one got lost, the 8000 ms limit would end the wait and the
// printed count would be lower.
TEST_F(SingleInstance, SimultaneousFirstLaunchesElectOnePrimary) {
  constexpr int kLaunches = 4;
  std::vector<std::vector<std::string>> args(
      kLaunches, {"org.example.race", std::to_string(kLaunches - 1), "8000"});
  auto launches = launch(runtime_.path(), args);
  int primaries = 0, secondaries = 0;
  for (const auto& l : launches) {
    EXPECT_EQ(l.status, 0) << l.out;
    // Only the start is compared, since a primary prints a second line with its count.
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
  // Set explicitly because the umask decides what mode create_directories leaves.
  chmod(dir.c_str(), 0755);
  std::fclose(std::fopen((dir / "instance.lock").c_str(), "w"));
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
    // bind() creates the socket file and closing the descriptor does not remove it. A later bind()
    // to the same path fails while the file exists, so the next primary has to clear it away.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, nobody listens
  }

  int activations = 0;
  auto role =
      claim_single_instance("org.example.stale", [&](const std::string&) { ++activations; });
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, InstanceRole::Primary);
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  // Shows that the new primary can be reached through its fresh socket, beyond merely having been
  // given the role.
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
    // Each case has its own id, so the second does not meet the files of the first.
    const std::string app_id =
        std::string("org.example.hung") + (c.listen_without_answering ? "1" : "2");
    const fs::path dir = app_dir(app_id);
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    int lock = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int listener = -1;
    // The kernel completes a connect from the backlog without any accept(), so the probe gets a
    // connection but no answer.
    if (c.listen_without_answering) {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(listener, 8), 0);
    }
    auto launches = launch(runtime_.path(), {{app_id, "0", "0"}});
    // The probe exits with 1 when the claim returns an error; 0 would mean it took a role.
    EXPECT_EQ(launches[0].status, 1);
    EXPECT_TRUE(launches[0].out.starts_with("error: another instance is running"))
        << launches[0].out;
    if (listener >= 0) close(listener);
    close(lock);
  }
}

TEST_F(SingleInstance, RefusesUnsafePlaces) {
  // Names that would leave the runtime directory or hide in it.
  for (const char* id : {"", "..", "../escape", "a/b", ".hidden", "with space"}) {
    auto role = claim_single_instance(id, [](const std::string&) {});
    EXPECT_FALSE(role) << "accepted '" << id << "'";
  }
  // A directory that is a link, or that another user owns.
  const fs::path elsewhere = runtime_.path() / "elsewhere";
  // The target is a real directory, so the refusal cannot come from a dangling link.
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, app_dir("org.example.link"));
  auto linked = claim_single_instance("org.example.link", [](const std::string&) {});
  EXPECT_FALSE(linked);
  // Giving a directory to another user takes root, so other accounts skip this part.
  if (getuid() == 0) {
    fs::create_directories(app_dir("org.example.foreign"));
    ASSERT_EQ(chown(app_dir("org.example.foreign").c_str(), 65534, 65534), 0);
    auto foreign = claim_single_instance("org.example.foreign", [](const std::string&) {});
    ASSERT_FALSE(foreign);
    // Checks the reason too, since a refusal for some other cause would also leave the role empty.
    EXPECT_NE(foreign.error().find("another user"), std::string::npos) << foreign.error();
  }
}

}  // namespace
}  // namespace lumora::platform::gtk
