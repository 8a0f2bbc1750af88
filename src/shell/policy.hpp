// What happens when a page moves: navigation in place, new windows, downloads.
#pragma once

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

// Navigation: true loads the address in place; otherwise it has been opened externally where
// its scheme allows, and the navigation is cancelled.
bool allows_in_place(std::string_view url);
bool handle_navigation(platform::Platform& platform, const std::string& url);

enum class NewWindowDecision {
  Create,                  // a pop-up window inside the shell
  Refuse,                  // nothing opens (data: and blob:)
  OpenExternallyAndRefuse  // the system's handler gets the address, if its scheme is external
};
NewWindowDecision decide_new_window(std::string_view url);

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

// Reserves a free name in `folder` by creating it empty and exclusively: `name` (UTF-8), then
// "stem (1).ext" .. "stem (999).ext". An entry that appears meanwhile is never replaced. When no
// candidate can be created, the first name that does not exist is returned unreserved; when all
// exist, folder/name unreserved, which the backend must not overwrite.
platform::PageHooks::Destination reserve_download_path(const std::filesystem::path& folder,
                                                       const std::string& name);

// The download hook: nullopt (keep the proposed destination) when the downloads folder is unknown.
std::optional<platform::PageHooks::Destination> choose_download_destination(
    platform::Platform& platform, const platform::DownloadStart& download);

// Pop-ups and hooks ------------------------------------------------------------------------------

// The next pop-up label, "popup-" and the process-wide counter (starting at 0, never reused).
std::string next_popup_label();

// The three page hooks of every page window; pop-ups opened by them carry the same hooks and
// bootstrap script.
platform::PageHooks make_page_hooks(platform::Platform& platform, std::string bootstrap_script);

}  // namespace lumora::shell
