/*
 * Exercises whole-file replacement, exclusive creation and reading on real files, in a temporary
 * folder that each test makes for itself. Results are checked by reading the target back, so the
 * replace tests lean on read_file as well.
 */
#include "sys/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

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
  ASSERT_TRUE(replace_file(target, tmp, "[]"));
  EXPECT_EQ(read_file(target), "[]");
}

TEST(Files, FailureLeavesTheTargetAlone) {
  testing::TempDir dir;
  auto target = dir.path() / "a.json";
  ASSERT_TRUE(replace_file(target, dir.path() / "a.json.tmp", "old"));
  // The folder "missing" does not exist, so the temporary file cannot be created and the call has
  // to fail before it reaches the target.
  auto r = replace_file(target, dir.path() / "missing" / "a.json.tmp", "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(target), "old");
}

TEST(Files, ExclusiveCreateNeverReplaces) {
  testing::TempDir dir;
  auto p = dir.path() / "report.pdf";
  EXPECT_TRUE(create_exclusive(p));
  EXPECT_FALSE(create_exclusive(p));
  EXPECT_FALSE(read_file(dir.path() / "nothing"));
  EXPECT_FALSE(read_file(dir.path()));  // a directory is not a file
}

}  // namespace
}  // namespace lumora::sys
