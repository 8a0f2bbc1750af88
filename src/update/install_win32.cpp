// Installing a verified update on Windows: the release's NSIS installer, run in its passive mode
// (progress only, no questions). A running program cannot be replaced on Windows, so the
// installer waits for this process to end, installs, and starts the installed shell itself.
#include <windows.h>

#include <string>

#include "sys/files.hpp"
#include "sys/path.hpp"
#include "update/pe_version.hpp"
#include "update/updater.hpp"

namespace lumora::update {

namespace fs = std::filesystem;

// A new folder under the user's own temporary folder (not readable by other users), with a name
// nobody could have prepared.
Result<fs::path> make_private_folder() {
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
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::unexpected(std::string("cannot create a temporary folder"));
}

Result<> check_package(const Release& release, const std::string& bytes, const std::string& name) {
  return check_installer(bytes, name, release.version);
}

InstallResult install_package(const Release& release, const std::string& bytes,
                              const std::string& name) {
  auto fail = [](std::string text) { return std::unexpected(InstallFailure{std::move(text)}); };
  // Checked when it was offered; again here, so only this release's installer is ever started.
  if (auto same = check_package(release, bytes, name); !same) return fail(same.error());
  auto dir = make_private_folder();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / sys::path_from_utf8("Lumora_" + release.version + "_x64-setup.exe");
  if (file.empty()) return fail("the release version is not a file name");
  auto written = sys::write_new_file(file, bytes);
  if (!written) return fail("cannot write the installer: " + written.error());
  if (!*written) return fail("cannot write the installer: it already exists");

  // /P: passive; /R: start the installed shell when done; /W=<pid>: wait for this process first.
  std::wstring command =
      L"\"" + file.wstring() + L"\" /P /R /W=" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir->c_str(), &startup, &process)) {
    const DWORD code = GetLastError();
    sys::remove_file(file);
    RemoveDirectoryW(dir->c_str());
    return fail("cannot start the installer (Windows error " + std::to_string(code) + ")");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace lumora::update
