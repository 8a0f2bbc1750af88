// What happens when a page moves: navigation in place, new windows, downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace lumora::shell {

// Schemes are compared in lower case.
bool is_in_place_scheme(std::string_view scheme);  // http https about data blob lumora
bool is_external_scheme(std::string_view scheme);  // http https mailto tel sms whatsapp
// "localhost", the local page host, the base address's host, or an allow-list entry or any of its
// subdomains; compared after ASCII lower-casing. An empty host is never allowed.
bool is_allowed_popup_host(std::string_view host);

// A form of the local page host that is not exactly the local origin (user info, a port, another
// scheme that reaches the same name, an escaped or dotted host): such an address may be answered
// by whatever listens on the loopback interface, under an origin the shell's pages trust, so it is
// never loaded, opened as a pop-up or handed to the system.
bool is_stray_local_address(std::string_view url);

// Navigation: true loads the address in place; otherwise it has been opened externally where
// its scheme allows, and the navigation is cancelled.
bool allows_in_place(std::string_view url);
bool handle_navigation(platform::Platform& platform, const std::string& url);

enum class NewWindowDecision {
  Create,                  // a pop-up window inside the shell
  Refuse,                  // nothing opens (data: and blob:)
  OpenExternallyAndRefuse  // the system's handler gets the address, if its scheme is external
};
// An empty address (window.open() with none) counts as about:blank.
NewWindowDecision decide_new_window(std::string_view url);
// The same for a given local page scheme: a custom one opens as a pop-up by its scheme alone;
// http (the Windows local origin) is judged by the host.
NewWindowDecision decide_new_window(std::string_view url, std::string_view local_scheme);

// Hands the whole address to the system's default handler when its scheme is external; otherwise
// does nothing.
void open_externally(platform::Platform& platform, const std::string& url);

// Download naming ------------------------------------------------------------------------------

// The first of: the proposed destination's file name, the last path segment of the address (not
// percent-decoded), "download" that is valid UTF-8 and not empty. A name that would leave the
// downloads folder is cut to its last component; "", "." or ".." become "download".
std::string choose_download_name(std::string_view proposed_path, std::string_view url);

// Stem and extension as the " (n)" rule needs them: the extension follows the last dot, except
// that a name whose only dot leads it, and "..", have none.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
NameParts split_name(std::string_view name);

// The longest file name, in bytes, a download is given: the usual file-system limit (255 bytes
// on Linux file systems; 255 UTF-16 units on Windows, never fewer than 255 UTF-8 bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// While a download from the network runs, the web view writes beside the chosen file under the
// chosen name plus its own in-progress suffix (WebKitGTK ".wkdownload", WebView2 ".crdownload"),
// and that name must fit too.
inline constexpr std::size_t kInProgressSuffixRoom = 16;
inline constexpr std::size_t kMaxDownloadNameBytes = kMaxFileNameBytes - kInProgressSuffixRoom;

// stem + suffix + "." + extension, at most `limit` bytes: the stem is cut on a UTF-8 character
// boundary. An extension too long to keep beside a useful stem is cut as part of the name.
std::string fit_file_name(const NameParts& parts, std::string_view suffix,
                          std::size_t limit = kMaxFileNameBytes);

// Reserves a free name in `folder` by creating it empty and exclusively, trying in turn `name`,
// "stem (1).ext" .. "stem (999).ext", then names stamped with the local time `now`
// ("stem (2026-05-03 14.07.09).ext", then with " 2" .. " 99" after the time). Every candidate is
// shortened to fit kMaxDownloadNameBytes. An entry that exists, or appears meanwhile, is never
// touched. nullopt when nothing could be reserved (all taken, or the folder refuses new files).
std::optional<std::filesystem::path> reserve_download_path(
    const std::filesystem::path& folder, const std::string& name,
    std::chrono::system_clock::time_point now);

// The download hook: nullopt (keep the proposed destination) when the downloads folder is unknown;
// an empty path when no name could be reserved.
std::optional<std::filesystem::path> choose_download_destination(
    platform::Platform& platform, const platform::DownloadStart& download);

// Web-process crashes ---------------------------------------------------------------------------

// The local page that explains a page that keeps crashing, with a way back to the home address.
std::string crash_page_url();

// An end of a view's web process within this time of its previous one counts as a crash loop.
inline constexpr std::chrono::seconds kCrashRepeatWindow{10};

// What one view remembers of its web process ending.
struct CrashHistory {
  std::optional<std::chrono::system_clock::time_point> last;
};

// The first end reloads the view's address; another within kCrashRepeatWindow shows the crash page
// instead; an end while the crash page itself is shown leaves the view blank, so a web process that
// cannot even show that page is not started again and again (the menu's reload and home still
// work). A view with no address gets the crash page at once.
platform::PageHooks::AfterCrash after_web_process_ended(CrashHistory& history,
                                                        std::string_view current_url,
                                                        std::chrono::system_clock::time_point now);

// Pop-ups and hooks ------------------------------------------------------------------------------

// The next pop-up label, "popup-" and the process-wide counter (starting at 0, never reused).
std::string next_popup_label();

// The three page hooks of every page window; pop-ups opened by them carry the same hooks and
// bootstrap script.
platform::PageHooks make_page_hooks(platform::Platform& platform, std::string bootstrap_script);

}  // namespace lumora::shell
