// Runs test code in a forked child, for code that may hang (a FIFO opened for ever) or must run
// as another process (a lock between processes) or another user.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace lumora::testing {

// What `body` returned in the child (by convention empty for success, else what went wrong), or
// nullopt when the child did not finish within `limit` (it is killed) or died.
inline std::optional<std::string> run_in_child(const std::function<std::string()>& body,
                                               std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = body();
    std::size_t done = 0;
    while (done < said.size()) {
      const auto n = ::write(out[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no test-framework or sanitizer teardown in the child
  }
  ::close(out[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      finished = true;  // end of output: the child has exited
      break;
    }
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

}  // namespace lumora::testing

namespace lumora::testing {

// In a child: drops root to nobody, so that file permissions apply. True when unprivileged after.
inline bool become_unprivileged() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() != 0;
}

}  // namespace lumora::testing
