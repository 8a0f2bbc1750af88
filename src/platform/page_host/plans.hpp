// The page host's portable decisions about what a page asks of its window: a new window, a
// download. Backends turn their toolkit's event into these inputs and carry out the plan.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/application.hpp"

namespace lumora::platform::page_host {

// What to do with a page's request for a new window once the core has answered.
enum class PopupAction {
  Refuse,  // nothing opens in the shell
  Create,  // build the window the core described and give it to the page as its new window
};
PopupAction popup_action(const std::optional<WindowOptions>& decided);

// What to do with a starting download, from the core's answer (see PageHooks::download).
struct DownloadPlan {
  enum Kind { KeepProposed, UseReserved, Cancel } kind = KeepProposed;
  std::filesystem::path path;  // for UseReserved
};
// `proposed_usable`: whether the toolkit's own destination may be kept when the core leaves the
// choice to it. WebKitGTK's is not when it is empty or already taken, since WebKit deletes what is
// at the destination when such a download fails.
DownloadPlan download_plan(const std::optional<std::filesystem::path>& decided,
                           bool proposed_usable = true);

}  // namespace lumora::platform::page_host
