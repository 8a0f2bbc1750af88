// The WebView2 environment: the loader DLL beside the program, the runtime check and the one
// browser profile every window's view is created in.
#include "backends/win32/webview/win.hpp"

#include <filesystem>
#include <string>

#include "config/build_settings.hpp"
#include "backends/win32/sys/folders.hpp"
#include "backends/win32/webview/backend.hpp"
#include "backends/win32/webview/strings.hpp"

namespace lumora::platform::win32 {
namespace {

// The folder of the running program, where WebView2Loader.dll is shipped.
std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

// WebView2Loader.dll is loaded at run time from the program's own folder (never the search
// path), so a missing loader is one clear start-up error rather than the system's DLL box.
void Backend::open_loader() {
  std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
  loader_->module = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader_->module) {
    loader_->create_environment = reinterpret_cast<decltype(loader_->create_environment)>(
        reinterpret_cast<void*>(
            GetProcAddress(loader_->module, "CreateCoreWebView2EnvironmentWithOptions")));
    loader_->runtime_version = reinterpret_cast<decltype(loader_->runtime_version)>(
        reinterpret_cast<void*>(
            GetProcAddress(loader_->module, "GetAvailableCoreWebView2BrowserVersionString")));
  }
}

Result<> Backend::ensure_environment() {
  if (env_) return {};
  if (!loader_->module || !loader_->create_environment)
    return std::unexpected(std::string(
        "WebView2Loader.dll was not found beside the program; reinstall Lumora."));
  if (loader_->runtime_version) {
    wchar_t* version = nullptr;
    HRESULT hr = loader_->runtime_version(nullptr, &version);
    std::string text = take_co_string(version);
    if (FAILED(hr) || text.empty())
      return std::unexpected(
          "The Microsoft Edge WebView2 Runtime is not installed (" + hresult_text(hr) +
          "). Install it from Microsoft, then start Lumora again.");
  }
  // The browser profile (cookies, caches) is machine-bound data: local, not roaming, AppData.
  auto base = local_app_data();
  if (!base) return std::unexpected(base.error());
  std::filesystem::path data = *base / std::string(build::kAppId) / "EBWebView";
  bool done = false;
  HRESULT result = E_FAIL;
  auto on_done = handler<CoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&, this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        result = hr;
        if (SUCCEEDED(hr) && env) env_ = Com<ICoreWebView2Environment>::ref(env);
        done = true;
        return S_OK;
      });
  HRESULT hr = loader_->create_environment(nullptr, data.c_str(), nullptr, on_done.get());
  if (FAILED(hr))
    return std::unexpected("The WebView2 runtime could not be started (" + hresult_text(hr) +
                           ").");
  if (!pump_until([&] { return done; })) return std::unexpected(std::string(kAppEnded));
  if (FAILED(result) || !env_)
    return std::unexpected("The WebView2 runtime could not be started (" +
                           hresult_text(result) + ").");
  return {};
}

}  // namespace lumora::platform::win32
