// Installing a verified update on Windows: the release's NSIS installer, run in its passive mode
// (progress only, no questions). A running program cannot be replaced on Windows, so the
// installer waits for this process to end, installs, and starts the installed shell itself.
#include "update/install_win32.hpp"

#include <memory>
#include <string>
#include <vector>

#include "sys/files.hpp"
#include "sys/path.hpp"
#include "update/pe_version.hpp"

namespace lumora::update {

namespace fs = std::filesystem;

namespace {

struct LocalFree_ {
  void operator()(void* p) const { LocalFree(p); }
};

// This process's user, as a copy of the token's TokenUser.
std::unique_ptr<void, LocalFree_> current_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<void, LocalFree_> user(size ? LocalAlloc(LPTR, size) : nullptr);
  if (!user || !GetTokenInformation(token, TokenUser, user.get(), size, &size)) user.reset();
  CloseHandle(token);
  return user;
}

}  // namespace

// A new folder under the user's temporary folder, with a name nobody could have prepared and an
// access list of its own: protected (nothing inherited from the temporary folder, which another
// account or an administrator's tool may have widened) and granting this user alone.
Result<fs::path> make_private_folder() {
  auto user = current_user();
  if (!user) return std::unexpected(std::string("the current user is not known"));
  PSID sid = static_cast<TOKEN_USER*>(user.get())->User.Sid;
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<unsigned char> acl_bytes(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return std::unexpected(std::string("cannot describe a private folder"));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH)
    return std::unexpected(std::string("the temporary folder is not known"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER tick{};
    QueryPerformanceCounter(&tick);
    const fs::path dir =
        fs::path(base) / ("lumora-update-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(tick.QuadPart));
    if (CreateDirectoryW(dir.c_str(), &attributes)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(std::string("cannot create a temporary folder"));
}

void remove_leftover_folders() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return;
  // This process's own folders (a download or an installer of this run) are never touched.
  const std::wstring ours = L"lumora-update-";
  const std::wstring own = ours + std::to_wstring(GetCurrentProcessId()) + L"-";
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(base), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::wstring name = dir.filename().wstring();
    if (!name.starts_with(ours) || name.starts_with(own)) continue;
    // A real folder only: a link or junction leads elsewhere.
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    std::error_code removed;
    fs::remove_all(dir, removed);  // an installer still running keeps its folder until next time
  }
}

Result<HeldFile> write_and_hold(const fs::path& file, const std::string& bytes,
                                std::string& read_back) {
  auto error = [](std::string what) {
    return std::unexpected(what + " (Windows error " + std::to_string(GetLastError()) + ")");
  };
  {
    HeldFile out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.get() == INVALID_HANDLE_VALUE) return error("cannot create the installer");
    DWORD written = 0;
    if (bytes.size() > MAXDWORD ||
        !WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(out.get()))
      return error("cannot write the installer");
  }
  // Read access only (a handle that may write would stop the installer from starting), and only
  // reading shared: from here until the handle goes the file is what the check reads.
  HeldFile held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (held.get() == INVALID_HANDLE_VALUE) return error("cannot hold the installer");
  read_back.assign(bytes.size() + 1, '\0');  // one more: a file that grew shows as different
  DWORD got = 0;
  if (!ReadFile(held.get(), read_back.data(), static_cast<DWORD>(read_back.size()), &got, nullptr))
    return error("cannot read the installer back");
  read_back.resize(got);
  return held;
}

Result<> check_package(const Release& release, const std::string& bytes, const std::string& name) {
  return check_installer(bytes, name, release.version);
}

// The installer's own version resource is checked to be the release's; no order but the
// updater's decides what is newer.
Result<> check_newer_for_the_system(const Release&, const std::string&) { return {}; }

InstallResult install_package(const Release& release, const std::string& bytes,
                              const std::string& name) {
  auto fail = [](std::string text) { return std::unexpected(InstallFailure{std::move(text)}); };
  // Checked when it was offered; again here, so only this release's installer is ever started.
  if (auto same = check_package(release, bytes, name); !same) return fail(same.error());
  auto dir = make_private_folder();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / sys::path_from_utf8("Lumora_" + release.version + "_x64-setup.exe");
  if (file.empty()) return fail("the release version is not a file name");
  std::string on_disk;
  auto held = write_and_hold(file, bytes, on_disk);
  if (!held) {
    RemoveDirectoryW(dir->c_str());
    return fail(held.error());
  }
  auto discard = [&] {
    held->close();  // let go before removing
    sys::remove_file(file);
    RemoveDirectoryW(dir->c_str());
  };
  // What runs is what was checked: the file is held from this read until the installer started.
  auto same = on_disk == bytes ? check_package(release, on_disk, name)
                               : Result<>(std::unexpected(std::string(
                                     "the installer changed on disk before it could start")));
  if (!same) {
    discard();
    return fail(same.error());
  }

  // /P: passive; /R: start the installed shell when done; /W=<pid>: wait for this process first.
  std::wstring command =
      L"\"" + file.wstring() + L"\" /P /R /W=" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir->c_str(), &startup, &process)) {
    const DWORD code = GetLastError();
    discard();
    return fail("cannot start the installer (Windows error " + std::to_string(code) + ")");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace lumora::update
