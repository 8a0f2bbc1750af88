/*
 * Exercises whole-file replacement, exclusive creation, reading and locking on a real disk, with a
 * fresh temporary folder for each test or table row. The replacement tests plant some state at the
 * target or temporary name, make the call, then check the result, the target's content and what is
 * left at the temporary name. Calls that might block, or that need another process or user, run in
 * a forked child that reports back as text, while the parent inspects the files both can see. The
 * FIFO, link, mode and lock tests are built only off Windows.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"
#ifndef _WIN32
#include <sys/stat.h>

#include "support/child.hpp"
#endif

namespace lumora::sys {
namespace {

TEST(Files, ReplaceWritesThroughTheTemporarySibling) {
  testing::TempDir dir;
  auto target = dir.path() / "queue.json";
  auto tmp = dir.path() / "queue.json.tmp";
  ASSERT_TRUE(replace_file(target, tmp, "[1]"));
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // A left-over temporary file is overwritten.
  ASSERT_TRUE(replace_file(tmp, dir.path() / "x", "garbage-longer-than-new"));
  // The planted text is longer than "[]", so a write that reused the old file without truncating
  // it would leave a tail for the next read to show.
  ASSERT_TRUE(replace_file(target, tmp, "[]"));
  EXPECT_EQ(read_file(target), "[]");
}

TEST(Files, FailureLeavesTheTargetAlone) {
  testing::TempDir dir;
  auto target = dir.path() / "a.json";
  ASSERT_TRUE(replace_file(target, dir.path() / "a.json.tmp", "old"));
  // The folder "missing" does not exist, so the temporary cannot be created and the failure comes
  // before the target is touched.
  auto r = replace_file(target, dir.path() / "missing" / "a.json.tmp", "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(target), "old");
}

// Files replaced together: up to the first that fails, each is replaced; from it on, none is,
// no temporary is left behind, and each of those carries an error.
TEST(Files, ReplacedTogetherUpToTheFirstFailure) {
  // Where a row breaks the save: Write makes the temporary impossible to create, Rename blocks the
  // move onto the target.
  enum class Fault { None, Write, Rename };
  struct Case {
    const char* name;
    Fault fault;
    std::size_t at;               // which file meets the fault
    std::size_t replaced;         // how many of the two end up replaced
  };
  // In "second not written", file 0 must hold "new0" and file 1 "old". In "first not written",
  // `replaced` is 0, so file 1 must also stay "old" and carry an error, though nothing is wrong
  // with its own paths.
  const Case cases[] = {
      {"both", Fault::None, 0, 2},
      {"first not written", Fault::Write, 0, 0},
      {"second not written", Fault::Write, 1, 1},
      {"first not renamed", Fault::Rename, 0, 0},
      {"second not renamed", Fault::Rename, 1, 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::filesystem::path targets[] = {dir.path() / "queue.json", dir.path() / "clock.json"};
    std::filesystem::path tmps[] = {dir.path() / "queue.json.tmp", dir.path() / "clock.json.tmp"};
    for (const auto& t : targets) ASSERT_TRUE(replace_file(t, dir.path() / "x.tmp", "old"));
    if (c.fault == Fault::Write) tmps[c.at] = dir.path() / "missing" / "x.tmp";
    if (c.fault == Fault::Rename) {  // a folder with files in it cannot be renamed over
      // The file has to go first: create_directories cannot make a folder where a regular file
      // stands.
      std::filesystem::remove(targets[c.at]);
      std::filesystem::create_directories(targets[c.at] / "keep");
    }
    const Replacement files[] = {{targets[0], tmps[0], "new0"}, {targets[1], tmps[1], "new1"}};
    const auto results = replace_files(files);
    ASSERT_EQ(results.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      const bool replaced = i < c.replaced;
      // At this index the target is now a folder, so there is no "old" text to compare.
      const bool in_the_way = c.fault == Fault::Rename && i == c.at;  // the folder stays
      EXPECT_EQ(results[i].has_value(), replaced) << c.name << ", file " << i;
      EXPECT_TRUE(replaced || !results[i].error().empty()) << c.name << ", file " << i;
      if (!in_the_way) {
        EXPECT_EQ(read_file(targets[i]), replaced ? "new" + std::to_string(i) : "old")
            << c.name << ", file " << i;
      }
      // A path inside "missing" can never exist, so this check matters for the other temporaries,
      // above all in the Rename rows.
      EXPECT_FALSE(std::filesystem::exists(tmps[i])) << c.name << ": temporary " << i << " left";
    }
  }
}

// The first call takes the name, so the second must fail. Reading an absent name or a folder must
// give no value, which differs from the empty text of an empty file.
TEST(Files, ExclusiveCreateNeverReplaces) {
  testing::TempDir dir;
  auto p = dir.path() / "report.pdf";
  EXPECT_TRUE(create_exclusive(p));
  EXPECT_FALSE(create_exclusive(p));
  EXPECT_FALSE(read_file(dir.path() / "nothing"));
  EXPECT_FALSE(read_file(dir.path()));  // a directory is not a file
}

// Plants content without going through the code under test. The stream is a temporary, so it is
// closed, and the bytes written out, before the function returns.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// POSIX only: FIFOs, symbolic links, modes and fork; tests/win32 has the Windows counterparts.
#ifndef _WIN32
constexpr std::chrono::seconds kHangLimit{5};

// Whatever a crash, another program or a person left at the temporary name is cleared first, and
// nothing is ever written through it. Run in a child: a FIFO there used to block for ever.
TEST(Files, ReplaceClearsWhateverIsAtTheTemporaryName) {
  using Path = std::filesystem::path;
  struct Case {
    const char* name;
    std::function<void(const Path& tmp, const Path& outside)> plant;
    bool unprivileged = false;  // so that a read-only file is read-only even for root
  };
  const Case cases[] = {
      {"stale file", [](const Path& tmp, const Path&) { write_bytes(tmp, "half-writ"); }},
      {"read-only file",
       [](const Path& tmp, const Path&) {
         // Written before the chmod, since afterwards an ordinary user could not open the file for
         // writing.
         write_bytes(tmp, "old");
         ::chmod(tmp.c_str(), 0444);
       },
       true},
      {"link to another file",
       [](const Path& tmp, const Path& outside) {
         write_bytes(outside, "precious");
         std::filesystem::create_symlink(outside, tmp);
       }},
      {"dangling link",
       [](const Path& tmp, const Path& outside) { std::filesystem::create_symlink(outside, tmp); }},
      {"empty folder",
       [](const Path& tmp, const Path&) { std::filesystem::create_directory(tmp); }},
      {"FIFO", [](const Path& tmp, const Path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto target = dir.path() / "queue.json", tmp = dir.path() / "queue.json.tmp";
    const auto outside = dir.path() / "elsewhere" / "other.txt";
    std::filesystem::create_directories(outside.parent_path());
    c.plant(tmp, outside);
    // Taken before the call: true only for "link to another file". In the "dangling link" row the
    // file must still be absent afterwards, or something was written through the link.
    const bool had_outside = std::filesystem::exists(outside);
    // Removing and creating names needs write permission on the folder, not on the file, so the
    // folder is opened to the user the child turns into.
    if (c.unprivileged) ::chmod(dir.path().c_str(), 0777);
    auto said = testing::run_in_child(
        [&]() -> std::string {
          // Dropped in the child only, because the process cannot take root back; the parent keeps
          // its rights for the checks and the clean-up.
          if (c.unprivileged && !testing::become_unprivileged()) return "cannot drop root";
          auto r = replace_file(target, tmp, "[1]");
          return r ? "" : r.error();
        },
        kHangLimit);
    ASSERT_TRUE(said) << c.name << ": blocked";
    EXPECT_EQ(*said, "") << c.name;
    // symlink_status does not follow links, so a link moved onto the target's name would fail
    // here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)))
        << c.name;
    EXPECT_EQ(read_file(target), "[1]") << c.name;
    // A plain exists(tmp) follows links and would report a left-over dangling link as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp))) << c.name;
    if (had_outside)
      EXPECT_EQ(read_file(outside), "precious") << c.name;
    else
      EXPECT_FALSE(std::filesystem::exists(outside)) << c.name;
  }
}

#endif  // _WIN32

// A folder with something in it is not ours to delete: the write fails and says why.
TEST(Files, ReplaceRefusesAFolderWithFilesAtTheTemporaryName) {
  testing::TempDir dir;
  const auto target = dir.path() / "pass.json", tmp = dir.path() / "pass.json.tmp";
  write_bytes(target, "old");
  // "keep" makes the folder non-empty, which is what separates this refusal from the "empty
  // folder" row above, where the folder is cleared.
  std::filesystem::create_directories(tmp / "keep");
  auto r = replace_file(target, tmp, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "pass.json.tmp is a folder with files in it, so the file could not be saved. Move that "
            "folder away and try again.");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(std::filesystem::exists(tmp / "keep"));
}

#ifndef _WIN32
TEST(Files, ReadingAFifoDoesNotWaitForAWriter) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "clock.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A read that waited for a writer would reach kHangLimit and give nullopt; "" means read_file
  // returned without a value.
  auto said = testing::run_in_child([&] { return read_file(fifo) ? "read" : ""; }, kHangLimit);
  ASSERT_TRUE(said) << "blocked";
  EXPECT_EQ(*said, "");
}

TEST(Files, NewFileNeverReplacesOrFollows) {
  testing::TempDir dir;
  const auto p = dir.path() / "queue.damaged.json";
  EXPECT_EQ(write_new_file(p, "first"), true);
  EXPECT_EQ(write_new_file(p, "second"), false);
  EXPECT_EQ(read_file(p), "first");
  const auto link = dir.path() / "link.json", outside = dir.path() / "outside.json";
  std::filesystem::create_symlink(outside, link);
  // A dangling link counts as a taken name. Following it would create outside.json, which the next
  // line rules out.
  EXPECT_EQ(write_new_file(link, "x"), false);
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(Files, LockIsHeldAgainstOtherProcesses) {
  testing::TempDir dir;
  const auto path = dir.path() / ".lock";
  // The attempt is made from another process. Its 100 ms wait is far below kHangLimit, so a held
  // lock is reported as "busy" and not as a killed child.
  auto try_in_child = [&] {
    return testing::run_in_child(
        [&]() -> std::string {
          auto lock = lock_file(path, std::chrono::milliseconds(100));
          return lock ? (*lock ? "locked" : "no lock") : "busy";
        },
        kHangLimit);
  };
  {
    auto held = lock_file(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(try_in_child(), "busy");
  }
  // `held` was destroyed at the end of the block above, so the same attempt must now succeed.
  EXPECT_EQ(try_in_child(), "locked");
}

#endif  // _WIN32

}  // namespace
}  // namespace lumora::sys
