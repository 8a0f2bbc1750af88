/*
 * Maps the core's optional answers to plans, keeping no state and touching no files.
 */
#include "platform/page_host/plans.hpp"

namespace lumora::platform::page_host {

PopupAction popup_action(const std::optional<WindowOptions>& decided) {
  return decided ? PopupAction::Create : PopupAction::Refuse;
}

DownloadPlan download_plan(const std::optional<std::filesystem::path>& decided,
                           bool proposed_usable) {
  if (!decided) return {proposed_usable ? DownloadPlan::KeepProposed : DownloadPlan::Cancel, {}};
  // An empty path still counts as an answer, so without this check UseReserved would carry no
  // destination.
  if (decided->empty()) return {DownloadPlan::Cancel, {}};
  return {DownloadPlan::UseReserved, *decided};
}

}  // namespace lumora::platform::page_host
