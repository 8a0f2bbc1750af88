// The offline files under damage and faults: FIFOs and links where files belong, leftover
// temporary files of every kind, damaged and deeply nested files, a full disk during a pass save,
// and two processes adding at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "offline/commands.hpp"
#include "offline/status.hpp"
#include "offline/store.hpp"
#include "support/child.hpp"

namespace lumora::offline {
namespace {

using testing::kNewYear2025;
using testing::OfflineTest;
using testing::ids_in;

constexpr std::chrono::seconds kHangLimit{10};

std::string result_text(const CommandResult& r) { return r ? to_canonical(*r) : r.error(); }

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class OfflineFaults : public OfflineTest {
 public:
  void make_fifo(std::string_view name) {
    std::filesystem::create_directories(dir());
    ASSERT_EQ(::mkfifo(file(name).c_str(), 0644), 0) << name;
  }
  // The names of the kept copies of damaged queues, in order.
  std::vector<std::string> damaged_copies() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("queue.damaged-"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void reset_dir() {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
  }
};

// ---- FIFOs and other non-files ----------------------------------------------------------------

// A FIFO in place of any offline file, or of a leftover temporary file, used to block open() for
// ever with the offline lock held. Each command now answers at once; the commands run in a child
// so that a regression fails the test instead of hanging it.
TEST_F(OfflineFaults, FifoInPlaceOfAnyFileNeverBlocks) {
  const std::string added = R"({"queued":1})";
  const std::string refused_unreadable(kQueueUnreadable);
  const std::pair<const char*, std::string> cases[] = {
      // A FIFO is no pass: the add is refused for want of one, the save then replaces it.
      {"pass.json", std::string(kReasonNoPass)},
      {"snapshot.json", added},
      {"clock.json", added},
      // Nothing can be kept aside from a FIFO, so the queue is not written over.
      {"queue.json", refused_unreadable},
      {"queue.json.tmp", added},
      {"pass.json.tmp", added},
      {"snapshot.json.tmp", added},
      {"clock.json.tmp", added},
  };
  for (const auto& [name, add_result] : cases) {
    reset_dir();
    if (std::string_view(name) != "pass.json") plant_pass();
    make_fifo(name);
    auto said = lumora::testing::run_in_child(
        [&, name = name] {
          std::string out;
          out += "status:" + std::string(offline_status(platform) ? "ok" : "failed");
          out += " snapshot:" + std::string(offline_snapshot(platform) ? "ok" : "failed");
          out += " add:" + result_text(offline_add(platform, entry("a")));
          out += " save:" + std::string(offline_save_pass(platform, pass_until("2025-01-08T00:00Z"),
                                                          nullptr)
                                            ? "ok"
                                            : "failed");
          return out;
        },
        kHangLimit);
    ASSERT_TRUE(said) << name << ": blocked";
    EXPECT_EQ(*said, "status:ok snapshot:ok add:" + add_result + " save:ok") << name;
  }
}

// ---- leftover temporary files ------------------------------------------------------------------

// A leftover temporary file is removed before the new one is created, exclusively: nothing goes
// through a link, and a read-only file or an empty folder no longer blocks every write.
TEST_F(OfflineFaults, LeftoverTemporaryFilesAreReplacedNotWrittenThrough) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    const char* tmp;
    std::function<void(const Path& tmp, const Path& outside)> plant;
    bool unprivileged = false;  // so that a read-only file is read-only even for root
  };
  const auto link_to = [](const Path& tmp, const Path& outside) {
    std::ofstream(outside) << "precious";
    std::filesystem::create_symlink(outside, tmp);
  };
  const auto dangling = [](const Path& tmp, const Path& outside) {
    std::filesystem::create_symlink(outside, tmp);
  };
  const auto read_only = [](const Path& tmp, const Path&) {
    std::ofstream(tmp) << "[";
    ::chmod(tmp.c_str(), 0444);
  };
  const auto folder = [](const Path& tmp, const Path&) { std::filesystem::create_directory(tmp); };
  const Case cases[] = {
      {"queue link", "queue.json.tmp", link_to},
      {"pass link", "pass.json.tmp", link_to},
      {"clock link", "clock.json.tmp", link_to},
      {"queue dangling link", "queue.json.tmp", dangling},
      {"snapshot dangling link", "snapshot.json.tmp", dangling},
      {"queue read-only", "queue.json.tmp", read_only, true},
      {"pass read-only", "pass.json.tmp", read_only, true},
      {"queue empty folder", "queue.json.tmp", folder},
      {"snapshot empty folder", "snapshot.json.tmp", folder},
  };
  const auto outside = tmp.path() / "elsewhere.txt";
  for (const auto& c : cases) {
    reset_dir();
    std::filesystem::remove(outside);
    c.plant(file(c.tmp), outside);
    const bool had_outside = std::filesystem::exists(outside);
    if (c.unprivileged) ::chmod(dir().c_str(), 0777);
    auto said = lumora::testing::run_in_child(
        [&]() -> std::string {
          if (c.unprivileged && !lumora::testing::become_unprivileged()) return "cannot drop root";
          auto saved = offline_save_pass(platform, pass_until("2025-01-08T00:00:00Z"), nullptr);
          if (!saved) return "save: " + saved.error();
          auto added = offline_add(platform, entry("a"));
          return added ? "" : "add: " + added.error();
        },
        kHangLimit);
    ASSERT_TRUE(said) << c.name << ": blocked";
    EXPECT_EQ(*said, "") << c.name;
    for (const char* name : {"pass.json", "snapshot.json", "clock.json", "queue.json"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file(name))))
          << c.name << ": " << name;
    }
    EXPECT_EQ(ids_in(parsed("queue.json")), std::vector<std::string>{"a"}) << c.name;
    if (had_outside)
      EXPECT_EQ(sys::read_file(outside), "precious") << c.name;
    else
      EXPECT_FALSE(std::filesystem::exists(outside)) << c.name;
  }
}

// ---- damaged queue -----------------------------------------------------------------------------

struct Damage {
  const char* name;
  std::string text;
};

const Damage kDamage[] = {
    {"NUL inside a string", std::string(R"([{"id":"a)") + '\0' + R"(b"},{"id":"c"}])"},
    {"invalid byte inside a string", "[{\"id\":\"a\xFF\"},{\"id\":\"c\"}]"},
    {"escaped lone surrogate", R"([{"id":"a\ud800"},{"id":"c"}])"},
    {"byte-order mark", "\xEF\xBB\xBF[{\"id\":\"a\"},{\"id\":\"c\"}]"},
    {"character after the closing bracket", R"([{"id":"a"},{"id":"c"}]x)"},
    {"nested too deep", R"([{"id":"a","x":)" + nested(kFileMaxDepth + 1) + R"(},{"id":"c"}])"},
    {"not an array", R"({"id":"a"})"},
};

// One damaged byte used to make the next add or remove write every waiting record away. The
// damaged file is now kept beside the queue, byte for byte, and check-ins go on.
TEST_F(OfflineFaults, DamagedQueueIsKeptAsideAndCheckInsGoOn) {
  const std::string first_copy = damaged_queue_name(kNewYear2025, 1);
  EXPECT_EQ(first_copy, "queue.damaged-2025-01-01T000000Z.json");
  using Write = std::function<CommandResult(platform::Platform&)>;
  const std::pair<const char*, Write> writes[] = {
      {"add", [](auto& p) { return offline_add(p, entry("new")); }},
      {"remove", [](auto& p) { return offline_remove(p, {"a"}); }},
  };
  for (const auto& damage : kDamage) {
    for (const auto& [write_name, write] : writes) {
      const std::string name = std::string(damage.name) + ", " + write_name;
      reset_dir();
      plant_pass();
      plant("queue.json", damage.text);
      EXPECT_EQ(to_canonical(*offline_queue(platform)), "[]") << name;
      EXPECT_EQ(offline_status(platform)->at("usable"), true) << name;
      ASSERT_TRUE(write(platform)) << name;
      EXPECT_EQ(damaged_copies(), std::vector<std::string>{first_copy}) << name;
      EXPECT_EQ(bytes(first_copy), damage.text) << name;
      // The queue is sound again: later writes keep nothing more aside.
      ASSERT_TRUE(offline_add(platform, entry("later"))) << name;
      EXPECT_EQ(damaged_copies().size(), 1u) << name;
      EXPECT_EQ(ids_in(parsed("queue.json")).back(), "later") << name;
    }
  }
}

TEST_F(OfflineFaults, DamagedCopiesNeverOverwriteEachOther) {
  plant_pass();
  plant(damaged_queue_name(kNewYear2025, 1), "kept earlier");
  plant("queue.json", kDamage[0].text);
  ASSERT_TRUE(offline_add(platform, entry("a")));
  plant("queue.json", kDamage[1].text);
  ASSERT_TRUE(offline_remove(platform, {}));
  EXPECT_EQ(bytes(damaged_queue_name(kNewYear2025, 1)), "kept earlier");
  EXPECT_EQ(bytes(damaged_queue_name(kNewYear2025, 2)), kDamage[0].text);
  EXPECT_EQ(bytes(damaged_queue_name(kNewYear2025, 3)), kDamage[1].text);
}

// Only a write keeps a copy: reads and refused adds leave the damaged queue alone.
TEST_F(OfflineFaults, NothingIsKeptAsideWithoutAWrite) {
  plant("queue.json", kDamage[0].text);
  EXPECT_TRUE(offline_status(platform));
  EXPECT_TRUE(offline_queue(platform));
  EXPECT_EQ(offline_add(platform, entry("a")).error(), kReasonNoPass);
  EXPECT_TRUE(damaged_copies().empty());
  EXPECT_EQ(bytes("queue.json"), kDamage[0].text);
}

// ---- nesting -----------------------------------------------------------------------------------

// Hand-edited files with members nested past the bridge's own limit read in full; beyond the
// files' limit they are not written over (the queue is kept aside, as damage is).
TEST_F(OfflineFaults, DeeplyNestedFilesKeepTheirData) {
  const auto deep = nested(70);
  plant_pass();
  plant("queue.json", R"([{"id":"a","x":)" + deep + "}]");
  ASSERT_TRUE(offline_add(platform, entry("b")));
  EXPECT_EQ(ids_in(parsed("queue.json")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(damaged_copies().empty());

  // A mark two hours ahead is still a mark when the file holds a deep member.
  const std::string ahead = std::to_string(kNewYear2025 + 7200);
  const std::string clock_text = R"({"latest":)" + ahead + R"(,"x":)" + deep + "}";
  plant("clock.json", clock_text);
  EXPECT_EQ(offline_status(platform)->at("reason"), Json(kReasonTurnedBack));
  EXPECT_EQ(bytes("clock.json"), clock_text);

  // Too deep to read: the mark cannot guard, but it is never lowered by writing over it.
  const std::string too_deep = R"({"latest":)" + ahead + R"(,"x":)" + nested(kFileMaxDepth) + "}";
  plant("clock.json", too_deep);
  EXPECT_EQ(offline_status(platform)->at("usable"), true);
  EXPECT_EQ(bytes("clock.json"), too_deep);
}

// ---- pass and snapshot -------------------------------------------------------------------------

// A failed save must never leave one business's pass beside another's snapshot: either the old
// pair stays, or no pass is left at all.
TEST_F(OfflineFaults, FailedPassSaveNeverPairsAPassWithAnotherBusinessSnapshot) {
  const std::string old_pass =
      R"({"business_id":"biz-old","expires_at":"2025-01-08T00:00:00Z","sig":"old"})";
  const std::string old_snapshot = R"({"business":"biz-old","generated_at":"old"})";
  json::object new_snapshot;
  new_snapshot["business"] = "biz-1";
  new_snapshot["generated_at"] = "new";
  new_snapshot["people"] = std::string(64 * 1024, 'p');  // past the small-file limit below

  enum class After { old_pair, no_pass };
  struct Case {
    const char* name;
    std::function<void()> inject;
    bool full_disk = false;  // files may not grow past 16 KB while saving
    After after;
  };
  const Case cases[] = {
      {"pass cannot be staged",
       [&] { std::filesystem::create_directories(file("pass.json.tmp") / "x"); }, false,
       After::old_pair},
      {"snapshot cannot be staged",
       [&] { std::filesystem::create_directories(file("snapshot.json.tmp") / "x"); }, false,
       After::old_pair},
      {"disk full while writing the snapshot", [] {}, true, After::old_pair},
      {"snapshot cannot be renamed into place",
       [&] {
         std::filesystem::remove(file("snapshot.json"));
         std::filesystem::create_directories(file("snapshot.json") / "x");
       },
       false, After::no_pass},
  };
  for (const auto& c : cases) {
    reset_dir();
    plant("pass.json", old_pass);
    plant("snapshot.json", old_snapshot);
    c.inject();
    auto said = lumora::testing::run_in_child(
        [&]() -> std::string {
          if (c.full_disk) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{16 * 1024, 16 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file size";
          }
          auto r = offline_save_pass(platform, pass_until("2025-01-08T00:00:00Z"), new_snapshot);
          return r ? "saved" : "";
        },
        kHangLimit);
    ASSERT_TRUE(said) << c.name;
    EXPECT_EQ(*said, "") << c.name << ": the save must fail";

    auto status = offline_status(platform);
    ASSERT_TRUE(status) << c.name;
    if (c.after == After::old_pair) {
      EXPECT_EQ(bytes("pass.json"), old_pass) << c.name;
      EXPECT_EQ(bytes("snapshot.json"), old_snapshot) << c.name;
      EXPECT_EQ(status->at("business_id"), "biz-old") << c.name;
      EXPECT_EQ(status->at("snapshot_at"), "old") << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file("pass.json"))) << c.name;
      EXPECT_EQ(status->at("has_pass"), false) << c.name;
      EXPECT_EQ(status->at("usable"), false) << c.name;
    }
  }
  // Once the fault is gone, the save goes through as a pair.
  std::filesystem::remove_all(file("snapshot.json"));
  ASSERT_TRUE(offline_save_pass(platform, pass_until("2025-01-08T00:00:00Z"), new_snapshot));
  EXPECT_EQ(parsed("pass.json").at("business_id"), "biz-1");
  EXPECT_EQ(parsed("snapshot.json").at("business"), "biz-1");
}

// ---- queue and clock mark together ---------------------------------------------------------------

// An add whose clock mark moves writes both files together. A link at either temporary name is
// never written through; the mark cannot block the add; a queue that cannot be written (in the
// way, or the disk full mid-write) leaves the queue and the mark as they were; and no temporary
// of ours is left behind.
TEST_F(OfflineFaults, QueueAndClockTogetherUnderFaults) {
  const auto outside = tmp.path() / "elsewhere.txt";
  const auto link_at = [&](const char* name) {
    return [&, name] {
      std::ofstream(outside) << "precious";
      std::filesystem::create_symlink(outside, file(name));
    };
  };
  const auto folder_at = [&](const char* name) {
    return [&, name] { std::filesystem::create_directories(file(name) / "keep"); };
  };
  struct Case {
    const char* name;
    std::function<void()> inject;
    bool full_disk;  // no file may grow past 16 KB during the add
    bool added, mark_moved;
  };
  const Case cases[] = {
      {"link at queue.json.tmp", link_at("queue.json.tmp"), false, true, true},
      {"link at clock.json.tmp", link_at("clock.json.tmp"), false, true, true},
      {"folder at clock.json.tmp", folder_at("clock.json.tmp"), false, true, false},
      {"folder at queue.json.tmp", folder_at("queue.json.tmp"), false, false, false},
      {"disk full while writing the queue", [] {}, true, false, false},
  };
  // Over 16 KB, so that the full disk stops the queue's temporary part-way.
  std::string queue = "[";
  for (int i = 0; i < 60; ++i) {
    if (i) queue += ',';
    queue += R"({"id":"r)" + std::to_string(i) + R"(","label":")" + std::string(400, 'x') +
             R"(","type":"checkin"})";
  }
  queue += "]";
  const std::string behind = R"({"latest":1735689000})";  // ten minutes behind the clock
  for (const auto& c : cases) {
    reset_dir();
    std::filesystem::remove(outside);
    plant_pass();
    plant("clock.json", behind);
    plant("queue.json", queue);
    c.inject();
    auto said = lumora::testing::run_in_child(
        [&]() -> std::string {
          if (c.full_disk) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{16 * 1024, 16 * 1024};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file size";
          }
          auto r = offline_add(platform, entry("new"));
          return r ? "added" : "refused";
        },
        kHangLimit);
    ASSERT_TRUE(said) << c.name << ": blocked";
    EXPECT_EQ(*said, c.added ? "added" : "refused") << c.name;
    const auto ids = ids_in(parsed("queue.json"));
    EXPECT_EQ(ids.size(), c.added ? 61u : 60u) << c.name;
    if (c.added) {
      EXPECT_EQ(ids.back(), "new") << c.name;
    } else {
      EXPECT_EQ(bytes("queue.json"), queue) << c.name;
    }
    EXPECT_EQ(bytes("clock.json"), c.mark_moved ? R"({"latest":1735689600})" : behind) << c.name;
    if (std::filesystem::exists(outside)) {
      EXPECT_EQ(sys::read_file(outside), "precious") << c.name;
    }
    for (const char* name : {"queue.json.tmp", "clock.json.tmp"}) {
      const auto st = std::filesystem::symlink_status(file(name));
      EXPECT_TRUE(st.type() == std::filesystem::file_type::not_found ||
                  st.type() == std::filesystem::file_type::directory)
          << c.name << ": " << name << " left behind";
    }
  }
}

// ---- two processes -----------------------------------------------------------------------------

// Two shells sharing one data folder used to share one temporary name with no lock between them,
// and lost acknowledged records. Each child prints the ids it was told were queued. On a loaded
// machine one child may give up waiting for the other; that call was not acknowledged, and the
// page says so.
TEST_F(OfflineFaults, TwoProcessesAddingLoseNoAcknowledgedRecord) {
  plant_pass();
  constexpr int kEach = 120;
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (const char* prefix : {"p", "q"}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      for (int i = 0; i < kEach; ++i) {
        const std::string id = prefix + std::to_string(i);
        auto added = offline_add(platform, entry(id));
        const std::string line = (added ? id : "failed: " + added.error()) + "\n";
        if (::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  std::string said;
  for (auto& child : children) {
    char buf[4096];
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<std::string> acknowledged;
  std::istringstream lines(said);
  std::size_t busy = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "failed: " + std::string(kOfflineBusy))
      ++busy;
    else if (line.starts_with("failed"))
      ADD_FAILURE() << line;
    else
      acknowledged.insert(line);
  }
  EXPECT_EQ(acknowledged.size() + busy, 2u * kEach);
  EXPECT_LT(busy, std::size_t{kEach});
  const auto queued = ids_in(parsed("queue.json"));
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()), acknowledged);
}

}  // namespace
}  // namespace lumora::offline
