/*
 * Checks the lookups of the user's folders against the environment variables that name the same
 * places, then the rule for ids that may name a data folder. The lookups return a value or an
 * error text, which the assertions print on failure.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "backends/win32/sys/folders.hpp"

namespace lumora::platform::win32 {
namespace {

// The call returns 0 on failure and the needed size when the buffer is too small, so only 1 to
// MAX_PATH - 1 means a complete value. Otherwise the path is empty.
std::filesystem::path env_path(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(buffer) : std::filesystem::path();
}

TEST(Win32Folders, KnownFoldersAreTheUsersOwn) {
  auto roaming = roaming_app_data();
  ASSERT_TRUE(roaming.has_value()) << roaming.error();
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*roaming));
  EXPECT_TRUE(std::filesystem::equivalent(*roaming, env_path(L"APPDATA")));

  auto local = local_app_data();
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(std::filesystem::equivalent(*local, env_path(L"LOCALAPPDATA")));
  EXPECT_NE(*local, *roaming);

  auto downloads = downloads_folder();
  ASSERT_TRUE(downloads.has_value()) << downloads.error();
  EXPECT_TRUE(std::filesystem::is_directory(*downloads));
  // Holds only where Downloads still lies directly in the profile folder.
  EXPECT_EQ(downloads->parent_path(), env_path(L"USERPROFILE"));
}

TEST(Win32Folders, AppDataDirIsNamedByAValidIdOnly) {
  auto dir = app_data_dir("org.lumora.desktop");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, *roaming_app_data() / "org.lumora.desktop");
  for (const char* bad : {"", "..", ".hidden", "a\\b", "a/b", "c:x", "bad name"}) {
    auto refused = app_data_dir(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), kInvalidAppId);
  }
}

}  // namespace
}  // namespace lumora::platform::win32
