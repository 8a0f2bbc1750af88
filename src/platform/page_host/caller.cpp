#include "platform/page_host/caller.hpp"

#include <utility>

#include "access/check.hpp"
#include "core/page_url.hpp"
#include "platform/bridge_text.hpp"

namespace lumora::platform::page_host {
namespace {

Refusal refusal(Refusal::Kind kind, std::string_view command) {
  return {kind, std::string(bridge_text::kNotAllowedBefore) + std::string(command) +
                    std::string(bridge_text::kNotAllowedAfter)};
}

bool same_origin(std::string_view a, std::string_view b) {
  const std::string origin = lumora::url_origin(a);
  return !origin.empty() && origin == lumora::url_origin(b);
}

}  // namespace

std::string sender_address(std::string_view address) {
  auto u = lumora::parse_page_url(address);
  if (!u) return {};
  const std::string scheme = lumora::ascii_lower(u->scheme());
  if (scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "javascript" ||
      scheme == "filesystem")
    return {};
  return std::string(address);
}

std::expected<Caller, Refusal> caller_for(std::string label, const Sender& sender) {
  std::string address = sender_address(sender.address);
  if (sender.top) {
    if (!same_origin(address, sender.committed_top))
      return std::unexpected(refusal(Refusal::NotShown, sender.command));
    return Caller{std::move(label), std::move(address), true};
  }
  // A frame whose document was replaced while its message was under way. Documents of no
  // origin compare equal here: they hold no grant either way.
  if (!sender.committed_frame.empty() &&
      lumora::url_origin(sender.address) != lumora::url_origin(sender.committed_frame))
    return std::unexpected(refusal(Refusal::NotShown, sender.command));
  // A local page holds its grant inside a window only while that window shows a local page.
  if (access::is_local_page(address) && !access::is_local_page(sender.committed_top))
    return std::unexpected(refusal(Refusal::NotAllowed, sender.command));
  if (!access::check_access(sender.command, Caller{label, std::string(sender.committed_top), true}))
    return std::unexpected(refusal(Refusal::NotAllowed, sender.command));
  return Caller{std::move(label), std::move(address), false};
}

}  // namespace lumora::platform::page_host
