// Durable replacement and the lock file, Windows side: what the POSIX tests check with fork and
// FIFOs, checked here with a second process and Windows' own sharing rules.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "sys/files.hpp"
#include "sys/path.hpp"

namespace lumora::sys {
namespace {

namespace fs = std::filesystem;
using lumora::testing::fresh_folder;

// The first call creates the target and the second replaces it with shorter text, so reading back
// exactly "new" shows that no tail of the longer text survives. After a successful call the
// temporary name is gone too.
TEST(Win32Files, ReplaceOverAnExistingFileLeavesOnlyTheNewBytes) {
  const auto dir = fresh_folder("replace");
  // A name outside the ANSI code page: it must reach the file system as UTF-16.
  const fs::path target = dir / path_from_utf8("Grüße ✓ queue.json");
  const fs::path tmp = dir / path_from_utf8("Grüße ✓ queue.json.tmp");
  ASSERT_TRUE(replace_file(target, tmp, "old bytes, longer than the new ones").has_value());
  ASSERT_TRUE(replace_file(target, tmp, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(utf8_of(target.filename()), "Grüße ✓ queue.json");
}

// Each case leaves something different at the temporary name, and the replacement must still
// succeed. The captureless lambdas convert to the plain function pointer in Case; their ASSERTs
// end only the lambda, not the test.
TEST(Win32Files, WhateverWasLeftAtTheTemporaryNameMakesWay) {
  struct Case {
    const char* what;
    void (*leave)(const fs::path& tmp);
  };
  const Case cases[] = {
      {"a stale file", [](const fs::path& tmp) { ASSERT_TRUE(write_new_file(tmp, "stale").has_value()); }},
      {"a read-only file",
       [](const fs::path& tmp) {
         ASSERT_TRUE(write_new_file(tmp, "stale").has_value());
         // Windows refuses to delete or overwrite a file that has this attribute, so this case
         // needs more from the replacement than the plain stale file does.
         SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY);
       }},
      {"an empty folder", [](const fs::path& tmp) { fs::create_directory(tmp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same folder name on each pass is emptied and made again, so a.json from one case cannot
    // satisfy the check of the next.
    const auto dir = fresh_folder("leftover");
    c.leave(dir / "a.json.tmp");
    ASSERT_TRUE(replace_file(dir / "a.json", dir / "a.json.tmp", "{}").has_value());
    EXPECT_EQ(read_file(dir / "a.json"), "{}");
  }
}

// An empty folder at the temporary name gives way, but one with content must not be deleted. The
// call fails with a readable reason, and both the old target and the file inside the folder
// survive.
TEST(Win32Files, AFolderWithFilesAtTheTemporaryNameFailsWithASentence) {
  const auto dir = fresh_folder("busy-tmp");
  fs::create_directory(dir / "a.json.tmp");
  ASSERT_TRUE(write_new_file(dir / "a.json.tmp" / "keep", "x").has_value());
  ASSERT_TRUE(write_new_file(dir / "a.json", "old").has_value());
  auto r = replace_file(dir / "a.json", dir / "a.json.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("is a folder with files in it"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(dir / "a.json"), "old");
  EXPECT_EQ(read_file(dir / "a.json.tmp" / "keep"), "x");
}

TEST(Win32Files, ATargetHeldOpenWithoutSharingIsReportedAndKept) {
  const auto dir = fresh_folder("held");
  ASSERT_TRUE(write_new_file(dir / "a.json", "old").has_value());
  // The share mode lets others open a.json for reading only, so while this handle is open nobody
  // can write to it, delete it or rename another file over it.
  HANDLE held = CreateFileW((dir / "a.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = replace_file(dir / "a.json", dir / "a.json.tmp", "new");
  // Closed before the assertions: a failing ASSERT returns from the test at once and would leave
  // the handle open.
  CloseHandle(held);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(dir / "a.json"), "old");
}

// A missing name, a folder and a pipe path all read as nullopt, while an empty file reads as an
// empty string, so callers can tell "nothing to read" from "no bytes".
TEST(Win32Files, ReadsOnlyFilesOnDisk) {
  const auto dir = fresh_folder("read");
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir), std::nullopt);
  EXPECT_EQ(read_file(R"(\\.\pipe\lumora-no-such-pipe)"), std::nullopt);
  ASSERT_TRUE(write_new_file(dir / "empty", "").has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(Win32Files, NewFilesAndDeletesNeverTouchWhatIsThere) {
  const auto dir = fresh_folder("new");
  // True means the file was created. False means the name was already taken, by a file or a
  // folder, and is an answer rather than an error.
  EXPECT_EQ(write_new_file(dir / "a", "1"), true);
  EXPECT_EQ(write_new_file(dir / "a", "2"), false);
  fs::create_directory(dir / "d");
  EXPECT_EQ(write_new_file(dir / "d", "2"), false);
  EXPECT_EQ(read_file(dir / "a"), "1");
  EXPECT_FALSE(create_exclusive(dir / "a"));
  EXPECT_TRUE(create_exclusive(dir / "b"));
  EXPECT_TRUE(delete_file(dir / "b").has_value());
  EXPECT_TRUE(delete_file(dir / "b").has_value());  // missing: no error
  EXPECT_EQ(current_process_id(), GetCurrentProcessId());
}

TEST(Win32Files, TheLockIsSharedBetweenTwoProcesses) {
  const auto dir = fresh_folder("lock");
  const auto lock_path = dir / ".lock", ready = dir / "ready";
  // The helper creates the ready file only once it has the lock, then keeps the lock for 1500 ms.
  // Without waiting for that file, the attempt below could get the lock before the helper does.
  HANDLE holder = lumora::testing::start_helper({L"hold-lock", lock_path.wstring(), ready.wstring(), L"1500"});
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(lumora::testing::wait_for_file(ready, 20000));

  // A wait of 100 ms ends well inside the helper's 1500 ms, so it must run out.
  auto refused = lock_file(lock_path, std::chrono::milliseconds(100));
  EXPECT_FALSE(refused.has_value()) << "the other process holds it";
  // The holder lets go after its 1.5 s; a patient caller gets it then.
  auto got = lock_file(lock_path, std::chrono::milliseconds(20000));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(static_cast<bool>(*got));
  EXPECT_EQ(lumora::testing::wait_helper(holder, 20000), 0);

  // Within one process too, a second holder waits for the first.
  auto second = lock_file(lock_path, std::chrono::milliseconds(50));
  EXPECT_FALSE(second.has_value());
  // Emptying the lock object releases the lock. The third attempt has the same 50 ms as the
  // second, so the release is what makes the difference.
  got->reset();
  auto third = lock_file(lock_path, std::chrono::milliseconds(50));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(static_cast<bool>(*third));
}

}  // namespace
}  // namespace lumora::sys
