// The hand-off runs over a Unix socket in a user-private directory, not over D-Bus, so it also
// holds on a machine without a session bus. An flock'd file beside the socket decides who owns
// the app: the kernel drops the lock when its owner dies, so a leftover socket file never fools
// a later launch, and two first launches at once cannot both become the owner.
#include "backends/gtk/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace lumora::platform::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// "activate\n", or "activate <launch token>\n". A running shell of an older version answers only
// the first, so a later launch whose token request is refused asks again without it.
constexpr std::string_view kRequest = "activate";
// A later launch compares the whole reply with this text, so "ok" without its newline does not
// count as an activation.
constexpr char kAck[] = "ok\n";
// The longest valid request is "activate " (9 bytes), a 255-byte token and the newline, 265 bytes
// in all, so a line that reaches this limit without a newline cannot become valid.
constexpr size_t kMaxLine = 512;
// How long a later launch waits for the running one, first to listen (it may be starting at
// this very moment), then to acknowledge.
constexpr auto kWait = std::chrono::seconds(2);
// With two seconds to wait, this allows about 100 rounds at most while the lock is taken but
// nobody listens yet.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// An unset, empty or relative XDG_RUNTIME_DIR falls through to GLib's choice. Two launches must
// arrive at the same base, or each would lock its own file and both would become primary.
std::string runtime_base() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env && env[0] == '/') return env;
  return g_get_user_runtime_dir();
}

// <runtime dir>/<app_id>, a real directory of ours that nobody else can enter.
Result<std::string> private_directory(const std::string& app_id) {
  const std::string base = runtime_base();
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0) {
    return std::unexpected(errno_text(("cannot create " + base).c_str(), errno));
  }
  std::string dir = base + "/" + app_id;
  // The directory normally exists from an earlier launch, since nothing here removes it. Whether
  // it is ours is decided below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(("cannot create " + dir).c_str(), errno));
  }
  // The checks go through this descriptor, so owner and mode are read from, and changed on, one
  // and the same directory. O_NOFOLLOW makes a symbolic link at this name fail to open.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(("cannot open " + dir).c_str(), errno));
  struct stat st {};
  const bool stat_ok = fstat(fd, &st) == 0;
  const int stat_errno = errno;
  // Starts as success and is replaced by the first check that fails, so the descriptor is closed
  // in one place. A mode of 0755 gives 0755 & 077 = 055, so it is tightened to 0700; a mode of
  // 0700 gives 0 and is left alone.
  Result<std::string> result = dir;
  if (!stat_ok) {
    result = std::unexpected(errno_text(("cannot inspect " + dir).c_str(), stat_errno));
  } else if (st.st_uid != getuid()) {
    result = std::unexpected(dir + " belongs to another user");
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    result = std::unexpected(errno_text(("cannot make " + dir + " private").c_str(), errno));
  }
  close(fd);
  return result;
}

// --- the running instance ------------------------------------------------------------------

struct Listener {
  // May be empty: the launch is then acknowledged and nothing else happens.
  std::function<void(const std::string&)> on_activate;
};

// One incoming launch: reads its request line, answers it, then activates.
struct Session {
  GSocketConnection* connection;
  // Shared with the signal handler's copy, so a session still open when the claim is released
  // keeps its callback alive.
  std::shared_ptr<Listener> listener;
  // Collects the request across reads, as it may arrive in pieces such as "acti" and "vate\n".
  std::string line;
  // A pending read writes here after read_more has returned, so the session must stay at one
  // address on the heap.
  char buffer[kMaxLine];
};

// The session must not be touched after this. Closing without a reply is how a request is refused:
// the other side reads end of stream and reports Ask::Refused.
void end_session(Session* session) {
  g_io_stream_close(G_IO_STREAM(session->connection), nullptr, nullptr);
  g_object_unref(session->connection);
  delete session;
}

// The outcome of the write is ignored, because the session ends either way.
void on_ack_written(GObject* stream, GAsyncResult* result, gpointer data) {
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
  end_session(static_cast<Session*>(data));
}

void read_more(Session* session);

void on_read(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<Session*>(data);
  // Zero is the peer's end of stream; a negative count is an error, including the timeout set in
  // on_incoming.
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
  if (n <= 0) return end_session(session);
  session->line.append(session->buffer, static_cast<size_t>(n));
  const auto newline = session->line.find('\n');
  if (newline == std::string::npos) {
    if (session->line.size() >= kMaxLine) return end_session(session);
    return read_more(session);
  }
  // "activate abc" yields the token "abc" and plain "activate" an empty one. "activate " with
  // nothing behind the space fails launch_token_ok, differs from kRequest and is refused. Text
  // after the first newline is ignored.
  const std::string_view line = std::string_view(session->line).substr(0, newline);
  std::string token;
  if (line.size() > kRequest.size() && line.starts_with(kRequest) && line[kRequest.size()] == ' ' &&
      launch_token_ok(line.substr(kRequest.size() + 1))) {
    token = std::string(line.substr(kRequest.size() + 1));
  } else if (line != kRequest) {
    return end_session(session);
  }

  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(session->connection));
  // The write may finish later from the main loop, so its buffer has to outlive this call; kAck is
  // static. From here on, on_ack_written ends the session.
  g_output_stream_write_all_async(out, kAck, std::strlen(kAck), G_PRIORITY_DEFAULT, nullptr,
                                  on_ack_written, session);
  if (!session->listener->on_activate) return;
  // GLib's C code called this function, and an exception must not unwind through it, so the
  // process stops here with a message.
  try {
    session->listener->on_activate(token);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[single-instance] activation threw: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fputs("[single-instance] activation threw\n", stderr);
    std::abort();
  }
}

void read_more(Session* session) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(session->connection));
  g_input_stream_read_async(in, session->buffer, sizeof session->buffer, G_PRIORITY_DEFAULT,
                            nullptr, on_read, session);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  // The peer's user comes from the kernel, not from anything the peer sends. If it cannot be read,
  // the connection is turned away as well.
  GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
  const bool same_user =
      credentials && g_credentials_get_unix_user(credentials, nullptr) == getuid();
  if (credentials) g_object_unref(credentials);
  if (!same_user) return TRUE;  // the service drops the connection
  // A peer that connects and then says nothing must not keep a session forever.
  g_socket_set_timeout(socket, 2);
  // The session takes its own reference, because the service gives up its own once the handler
  // returns.
  auto* session = new Session{G_SOCKET_CONNECTION(g_object_ref(connection)),
                              *static_cast<std::shared_ptr<Listener>*>(data),
                              {},
                              {}};
  read_more(session);
  return TRUE;
}

// What this process holds as the primary instance, until released.
struct Claim {
  // -1 means that nothing is claimed. It is set only after serve has succeeded.
  int lock_fd = -1;
  GSocketService* service = nullptr;
  std::string socket_path;
};
Claim g_claim;

// Serves later launches on `socket_path`; the caller holds the lock.
Result<> serve(const std::string& socket_path,
               std::function<void(const std::string&)> on_activate) {
  // A socket file left by a dead owner would make the bind below fail. Removing it is right only
  // under the lock, which rules out a live owner still serving on it.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_text(("cannot remove " + socket_path).c_str(), errno));
  }
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!listening) {
    std::string message = std::string("cannot listen on ") + socket_path + ": " + error->message;
    g_error_free(error);
    g_object_unref(service);
    return std::unexpected(std::move(message));
  }
  chmod(socket_path.c_str(), 0600);
  // The heap-allocated shared_ptr belongs to the signal connection, whose destroy function deletes
  // it when the service goes away.
  g_signal_connect_data(
      service, "incoming", G_CALLBACK(on_incoming),
      new std::shared_ptr<Listener>(std::make_shared<Listener>(Listener{std::move(on_activate)})),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Listener>*>(data); },
      GConnectFlags(0));
  g_socket_service_start(service);  // kept until the claim is released
  // Recorded last, so a failed return above leaves g_claim as it was.
  g_claim.service = service;
  g_claim.socket_path = socket_path;
  return {};
}

// --- a later launch ------------------------------------------------------------------------

// Refused: the running instance closed the connection without answering the request.
enum class Ask { Activated, NotListening, NoAnswer, Refused };

timeval to_timeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Makes one attempt. Outcomes that the claim loop can act on come back as an Ask; an error ends
// the claim.
Result<Ask> ask_running(const std::string& socket_path, const std::string& launch_token,
                        Clock::time_point deadline) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("cannot create a socket", errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // On Linux the send timeout also limits a connect that blocks on a full queue; it then fails
  // with EAGAIN, reported below as NoAnswer.
  const timeval timeout = to_timeval(kWait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path fits with its terminating zero, because claim_single_instance turns away longer ones
  // first.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Either the socket file does not exist yet, or it exists with nobody listening. Both can be a
    // passing state, so the caller tries again.
    if (errno == ENOENT || errno == ECONNREFUSED) return Ask::NotListening;
    if (errno == EAGAIN || errno == ETIMEDOUT) return Ask::NoAnswer;
    return std::unexpected(errno_text("cannot reach the running instance", errno));
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  // Checked before sending, so the launch token goes only to a process of the same user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid()) {
    return std::unexpected("the single-instance socket is not served by this user");
  }
  std::string request(kRequest);
  if (!launch_token.empty()) request += " " + launch_token;
  request += "\n";
  // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could end this process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Ask::NoAnswer;
  }
  // The reply gets a full kWait of its own: a connection made 1.9 s into the claim is waited on
  // until 3.9 s, not 2 s.
  const auto ack_deadline = std::max(deadline, Clock::now() + kWait);
  std::string reply;
  char buffer[16];
  while (reply.find('\n') == std::string::npos && reply.size() < kMaxLine) {
    // Computed anew each round, so signals and partial replies do not lengthen the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ack_deadline - Clock::now());
    if (left.count() <= 0) return Ask::NoAnswer;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Ask::NoAnswer;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream before any byte is a refusal; after part of a reply it is merely no usable
    // answer.
    if (n == 0 && reply.empty()) return Ask::Refused;
    if (n <= 0) return Ask::NoAnswer;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply == kAck ? Ask::Activated : Ask::NoAnswer;
}

}  // namespace

bool launch_token_ok(std::string_view token) {
  if (token.empty() || token.size() > 255) return false;
  // As unsigned char, bytes from 0x80 up compare above the space, so UTF-8 text passes. A newline
  // is rejected, since it would end the request line early.
  return std::ranges::all_of(token, [](unsigned char c) { return c >= ' ' && c != 0x7f; });
}

std::string launch_token_from_environment() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    // A value that is set but unusable does not end the search; the second variable is still
    // tried.
    if (value && launch_token_ok(value)) return value;
  }
  return {};
}

Result<InstanceRole> claim_single_instance(
    const std::string& app_id, std::function<void(const std::string& launch_token)> on_activate,
    const std::string& launch_token) {
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  auto dir = private_directory(app_id);
  if (!dir) return std::unexpected(dir.error());
  const std::string lock_path = *dir + "/instance.lock";
  const std::string socket_path = *dir + "/instance.sock";
  // sun_path holds 108 bytes on Linux, including the terminating zero, so 107 characters are the
  // longest path accepted.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected("the single-instance socket path is too long: " + socket_path);
  }

  // An flock belongs to the open file description, which an inherited descriptor would share.
  // O_CLOEXEC keeps a program started from here from holding the lock after its release.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text(("cannot open " + lock_path).c_str(), errno));

  const auto deadline = Clock::now() + kWait;
  bool no_answer = false;
  std::string token = launch_token_ok(launch_token) ? launch_token : std::string();
  for (;;) {
    // The lock is tried first in every round, so a launch that was waiting takes over when the
    // owner exits in the meantime.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Moving the callback inside the loop is fine, because both outcomes return.
      auto served = serve(socket_path, std::move(on_activate));
      if (!served) {
        close(lock_fd);
        return std::unexpected(served.error());
      }
      // The lock stays held, by this open descriptor, until the process ends or releases it.
      g_claim.lock_fd = lock_fd;
      return InstanceRole::Primary;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      close(lock_fd);
      return std::unexpected(errno_text(("cannot lock " + lock_path).c_str(), err));
    }
    auto asked = ask_running(socket_path, token, deadline);
    if (!asked) {
      close(lock_fd);
      return std::unexpected(asked.error());
    }
    // Happens once at most, as the token is empty afterwards. The next round follows without a
    // pause or a deadline check.
    if (*asked == Ask::Refused && !token.empty()) {
      token.clear();  // an older version, which knows no tokens
      continue;
    }
    if (*asked == Ask::Refused) asked = Ask::NoAnswer;
    if (*asked == Ask::Activated) {
      close(lock_fd);
      return InstanceRole::Secondary;
    }
    // An instance that was reached but gave no answer ends the loop at once; only NotListening is
    // worth another round.
    if (*asked == Ask::NoAnswer) no_answer = true;
    if (no_answer || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  close(lock_fd);
  return std::unexpected(
      std::string("another instance is running but does not answer; close it and try again"));
}

bool release_single_instance() {
  if (g_claim.lock_fd < 0) return false;
  if (g_claim.service) {
    g_socket_service_stop(g_claim.service);
    g_socket_listener_close(G_SOCKET_LISTENER(g_claim.service));
    g_object_unref(g_claim.service);
  }
  // The socket goes before the lock, so the next owner never finds ours still listening.
  unlink(g_claim.socket_path.c_str());
  close(g_claim.lock_fd);
  // Puts lock_fd back to -1, so a second release returns false and a new claim can follow, as
  // restart_into makes when the new program does not start.
  g_claim = {};
  return true;
}

}  // namespace lumora::platform::gtk
