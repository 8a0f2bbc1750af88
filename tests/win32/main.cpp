/*
 * Runs the tests, or, when started with --helper, acts as the second process that some of them
 * need. A test starts this same program again through start_helper, waits for a file the helper
 * creates as its signal, and reads the outcome from the exit status in wait_helper. The statuses
 * therefore form a contract between run_helper and the tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"  // windows.h first
#include <shellapi.h>
#include "backends/win32/sys/single_instance.hpp"
#include "sys/files.hpp"

namespace lumora::testing {

namespace {
// Keeps just the low byte of each character, so it suits ASCII text such as the app ids passed
// here.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
void touch(const std::filesystem::path& path, const std::string& text = {}) {
  std::ofstream(path) << text;
}
}  // namespace

// hold-lock <lock file> <ready file> <ms>: holds the lock for ms, then exits.
// instance <app id> <ready file> <activated file>: claims the instance; as the first, waits (up to
// 20 s) for a later launch to activate it, writes the activated file and exits 0; as a later
// launch exits 10 at once.
int run_helper(const std::vector<std::wstring>& args) {
  if (args[0] == L"hold-lock" && args.size() == 4) {
    // With no waiting time, a lock held elsewhere ends the helper with status 2 instead of
    // delaying it.
    auto lock = sys::lock_file(args[1], std::chrono::milliseconds(0));
    if (!lock || !*lock) return 2;
    touch(args[2]);
    Sleep(static_cast<DWORD>(std::stoul(args[3])));
    return 0;
  }
  if (args[0] == L"instance" && args.size() == 4) {
    bool activated = false;
    auto claim = platform::win32::SingleInstance::claim(narrow(args[1]), [&] { activated = true; });
    if (!claim) return 2;
    if ((*claim)->role() == platform::win32::SingleInstance::Role::Secondary) return 10;
    touch(args[2]);
    const DWORD deadline = GetTickCount() + 20000;
    while (!activated && GetTickCount() < deadline) {
      // Waits at most 50 ms for a message and then dispatches what is queued, so the flag and the
      // deadline are looked at even when nothing arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    if (!activated) return 3;
    touch(args[3], "activated");
    return 0;
  }
  return 1;
}

// Quotes keep paths with spaces whole, but nothing is escaped: an argument must not contain a
// quote or end in a backslash. The caller owns the returned handle until wait_helper closes it.
HANDLE start_helper(const std::vector<std::wstring>& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --helper";
  for (auto& a : args) command += L" \"" + a + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

int wait_helper(HANDLE process, DWORD ms) {
  // A helper that overruns is ended here, so it cannot hold a lock or an instance into later
  // tests. The handle is closed on both paths, so call this once per helper.
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
    TerminateProcess(process, 99);
    CloseHandle(process);
    return -1;
  }
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

// Looks every 10 ms, so 20000 allows up to 2000 looks; with 0 it returns false without looking.
bool wait_for_file(const std::filesystem::path& path, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 10) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
}

std::filesystem::path fresh_folder(const std::string& name) {
  // The process id keeps parallel runs apart. The same name within one run gives the same folder,
  // emptied.
  auto dir = std::filesystem::temp_directory_path() /
             ("lumora-win32-" + std::to_string(GetCurrentProcessId()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace lumora::testing

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  // At least three arguments guarantee that run_helper finds an args[0].
  if (wargc >= 3 && std::wstring(wargv[1]) == L"--helper")
    return lumora::testing::run_helper(std::vector<std::wstring>(wargv + 2, wargv + wargc));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
