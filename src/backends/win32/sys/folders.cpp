/*
 * Looks up the user's Windows folders through one helper, which turns the shell's HRESULT and
 * allocated string into a path or an error text; the application's own directory is derived from
 * the roaming one.
 */
#include "backends/win32/sys/folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace lumora::platform::win32 {
namespace {

Result<std::filesystem::path> known(REFKNOWNFOLDERID id, const char* what) {
  PWSTR text = nullptr;
  // KF_FLAG_CREATE: a fresh profile may not have made the folder yet.
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &text);
  if (FAILED(hr) || !text || !*text) {
    // The string is ours to free even when the call failed; CoTaskMemFree accepts null.
    CoTaskMemFree(text);
    return std::unexpected(std::string("The ") + what + " folder is not known.");
  }
  std::filesystem::path path(text);
  CoTaskMemFree(text);
  return path;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data() {
  return known(FOLDERID_RoamingAppData, "per-user application data");
}

Result<std::filesystem::path> local_app_data() {
  return known(FOLDERID_LocalAppData, "local application data");
}

Result<std::filesystem::path> downloads_folder() { return known(FOLDERID_Downloads, "downloads"); }

Result<std::filesystem::path> app_data_dir(std::string_view app_id) {
  if (!valid_app_id(app_id)) return std::unexpected(std::string(kInvalidAppId));
  auto base = roaming_app_data();
  if (!base) return base;
  // Widens byte by byte without decoding UTF-8, which is right for ASCII ids only. The path is
  // only put together here; the directory is not created.
  return *base / std::filesystem::path(std::wstring(app_id.begin(), app_id.end()));
}

}  // namespace lumora::platform::win32
