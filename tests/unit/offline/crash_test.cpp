// Kills a process that keeps adding entries at random moments: queue.json must always parse and
// hold every entry that was acknowledged before the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "fixture.hpp"

extern char** environ;

namespace lumora::offline {
namespace {

using testing::kNewYear2025;
using testing::OfflineTest;

// Realistic records, so that each rewrite takes long enough to be interrupted.
std::string seed_queue(int n) {
  std::string pass = R"({"business_id":"biz-1","expires_at":"2025-01-08T00:00:00Z","sig":")" +
                     std::string(344, 's') + R"("})";
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each record but the first, so n = 0 still gives a valid empty array.
    if (i) s += ',';
    s += R"({"check_in":true,"created_at":"2024-12-31T10:00:00Z","event":{"event_type":"Sunday",)"
         R"("event_date":"2024-12-29"},"id":"seed)" +
         std::to_string(i) + R"(","label":"Seed Person","member_id":"m)" + std::to_string(i) +
         R"(","pass":)" + pass + R"(,"type":"checkin","visitor":null})";
  }
  return s + "]";
}

// What one killed writer left behind: the complete lines it printed, and the signal that ended it,
// or 0 if it exited by itself.
struct Run {
  std::vector<std::string> acknowledged;
  int signal = 0;
};

// Starts the writer with its standard output on a pipe, waits for its first full line, sleeps
// kill_after_ms more and then sends SIGKILL. A reader thread drains the pipe meanwhile, so the
// writer does not block on a full one.
Run run_and_kill(const std::filesystem::path& root, long long first, int kill_after_ms) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = LUMORA_CRASH_WRITER, root_arg = root.string(),
                    first_arg = std::to_string(first), clock_arg = std::to_string(kNewYear2025);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(root_arg.c_str()),
                  const_cast<char*>(first_arg.c_str()), const_cast<char*>(clock_arg.c_str()),
                  nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  Run run;
  std::atomic<bool> first_ack{false};
  // The loop ends at end of file, which needs all write ends closed: the parent has closed its
  // own, and the child's goes when it dies.
  std::thread reader([&] {
    std::string buffer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer.find('\n') != std::string::npos) first_ack = true;
    }
    // A line cut short by the kill is not counted.
    for (std::size_t at = 0, nl; (nl = buffer.find('\n', at)) != std::string::npos; at = nl + 1)
      run.acknowledged.push_back(buffer.substr(at, nl - at));
  });
  // Kill at a random moment after the writer is under way (slow sanitizer builds take a while).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // After 60 seconds without a line the wait gives up and the kill goes ahead, so a stuck writer
  // cannot hang the test.
  while (!first_ack && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Lines written before the kill can still sit in the pipe, so the join lets the reader collect
  // them. It must also come before run is returned, since the thread fills it.
  reader.join();
  ::close(out[0]);
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

TEST_F(OfflineTest, KilledWriterNeverLosesAcknowledgedEntries) {
  plant_pass();
  plant("queue.json", seed_queue(1500));
  // Printed on failure so that the same delays can be drawn again, though the exact point of the
  // kill still depends on scheduling.
  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(0, 250);
  // Kept across rounds, so an entry acknowledged in round 0 must still be present after round 7.
  std::set<std::string> acknowledged;
  for (int round = 0; round < 8; ++round) {
    const int ms = delay(rng);
    // Each round works on the queue the last kill left behind and passes its own starting number:
    // 0, 100000, up to 700000.
    auto run = run_and_kill(tmp.path(), round * 100000LL, ms);
    ASSERT_EQ(run.signal, SIGKILL) << "the writer stopped by itself; seed " << seed;
    acknowledged.insert(run.acknowledged.begin(), run.acknowledged.end());

    const auto text = bytes("queue.json");
    ASSERT_TRUE(text);
    auto queue = parse_json(*text);
    ASSERT_TRUE(queue && queue->is_array()) << "round " << round << ", seed " << seed;
    std::set<std::string> ids;
    for (const auto& r : queue->as_array()) {
      const auto& id = r.at("id").as_string();
      EXPECT_TRUE(ids.emplace(id).second) << "duplicate " << id;
    }
    EXPECT_EQ(ids.size(), queue->as_array().size());
    for (const auto& id : acknowledged)
      ASSERT_TRUE(ids.contains(id))
          << id << " lost in round " << round << " after " << ms << " ms; seed " << seed;
  }
  // Without a single acknowledged entry the loss check above would pass without testing anything.
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace lumora::offline
