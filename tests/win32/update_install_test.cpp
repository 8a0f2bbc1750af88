// The Windows install step's guards: the private folder lets in its owner alone, and a held
// installer cannot be written over, renamed or deleted until it is let go.
#include <gtest/gtest.h>

#include "helpers.hpp"  // windows.h first
#include <aclapi.h>

#include <memory>

#include "update/install_win32.hpp"

namespace lumora::update {
namespace {

using lumora::testing::fresh_folder;

struct LocalFreed {
  void operator()(void* p) const { LocalFree(p); }
};

std::unique_ptr<void, LocalFreed> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<void, LocalFreed> user(LocalAlloc(LPTR, size));
  if (!GetTokenInformation(token, TokenUser, user.get(), size, &size)) user.reset();
  CloseHandle(token);
  return user;
}

TEST(Win32Install, PrivateFolderAdmitsItsOwnerAlone) {
  auto user = token_user();
  ASSERT_TRUE(user);
  PSID me = static_cast<TOKEN_USER*>(user.get())->User.Sid;
  auto dir = make_private_folder();
  ASSERT_TRUE(dir.has_value()) << dir.error();

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(dir->c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, LocalFreed> descriptor(raw);
  ASSERT_NE(dacl, nullptr) << "no access list lets everyone in";
  ASSERT_TRUE(owner && EqualSid(owner, me));
  // Every entry that lets someone in names this user, or the system itself (which wine lists on
  // every file it has no stored access list for); nothing is inherited from the temporary folder.
  bool mine = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (EqualSid(sid, me)) {
      mine = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      continue;
    }
    EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid))
        << "entry " << i << " lets another account in (mask " << allowed->Mask << ")";
  }
  EXPECT_TRUE(mine) << "the owner has no full access";
  RemoveDirectoryW(dir->c_str());
}

TEST(Win32Install, HeldInstallerCannotBeChangedUntilLetGo) {
  const auto file = fresh_folder("held") / L"Lumora_9.9.9_x64-setup.exe";
  const std::string bytes = "MZ the checked installer";
  std::string on_disk;
  auto held = write_and_hold(file, bytes, on_disk);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(on_disk, bytes);

  struct Case {
    const char* what;
    DWORD access;
  };
  const Case cases[] = {{"write", GENERIC_WRITE},
                        {"append", FILE_APPEND_DATA},
                        {"delete or rename", DELETE},
                        {"change its attributes", FILE_WRITE_ATTRIBUTES | FILE_WRITE_DATA}};
  for (const auto& c : cases) {
    HANDLE other = CreateFileW(file.c_str(), c.access,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "opened to " << c.what;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.what;
  }
  EXPECT_FALSE(DeleteFileW(file.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  const auto moved = file.parent_path() / L"other.exe";
  EXPECT_FALSE(MoveFileW(file.c_str(), moved.c_str()));

  // Reading stays open to all (the installer's own start reads it).
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  held->close();
  EXPECT_TRUE(DeleteFileW(file.c_str()));
}

TEST(Win32Install, AnInstallerAlreadyThereIsNeverTakenOver) {
  const auto file = fresh_folder("taken") / L"Lumora_9.9.9_x64-setup.exe";
  HANDLE planted = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(planted, INVALID_HANDLE_VALUE);
  CloseHandle(planted);
  std::string on_disk;
  EXPECT_FALSE(write_and_hold(file, "MZ the checked installer", on_disk).has_value());
}

// What earlier runs left under the temporary folder goes on the next start; a folder of this run,
// one still in use and anything not ours stay.
TEST(Win32Install, LeftoverFoldersOfEarlierRunsAreRemoved) {
  wchar_t base[MAX_PATH + 1];
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, base), 0u);
  const std::filesystem::path temp(base);
  auto folder = [&](const std::wstring& name) {
    const auto dir = temp / name;
    std::filesystem::create_directories(dir);
    HANDLE f = CreateFileW((dir / L"Lumora_9.9.9_x64-setup.exe").c_str(), GENERIC_WRITE, 0,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    return dir;
  };
  const auto download = folder(L"lumora-update-4000001-17");  // cut off mid-way
  const auto installer = folder(L"lumora-update-4000002-18");  // has installed since
  const auto running = folder(L"lumora-update-4000003-19");    // its installer still runs
  const auto own = folder(L"lumora-update-" + std::to_wstring(GetCurrentProcessId()) + L"-20");
  const auto other = folder(L"lumora-updates-kept");
  HANDLE in_use = CreateFileW((running / L"Lumora_9.9.9_x64-setup.exe").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  ASSERT_NE(in_use, INVALID_HANDLE_VALUE);

  remove_leftover_folders();
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_TRUE(std::filesystem::exists(running / L"Lumora_9.9.9_x64-setup.exe"));
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(other));

  CloseHandle(in_use);
  remove_leftover_folders();  // the next start, once that installer has ended
  EXPECT_FALSE(std::filesystem::exists(running));
  for (const auto& dir : {own, other}) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora::update
