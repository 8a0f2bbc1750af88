/*
 * Decides whether a caller's window and page may run a command or hold a platform permission, by
 * matching them against a manifest's grants. The shorter check_access hands the shared capability
 * manifest to the full one. That check and has_permission both settle first whether the frame is
 * local, then leave the page match to grant_matches_page.
 */
#include "access/check.hpp"

#include <algorithm>
#include <ranges>

#include "core/page_url.hpp"

namespace lumora::access {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// A local page is judged by local_pages alone; the remote patterns are tried just for other pages.
bool grant_matches_page(const Grant& grant, bool local, std::string_view url) {
  if (local && grant.local_pages) return true;
  if (local) return false;
  return std::ranges::any_of(grant.remote,
                             [&](const RemotePattern& p) { return matches_remote(p, url); });
}

}  // namespace

bool is_local_page(std::string_view url) { return is_exact_local_address(url); }

bool matches_remote(const RemotePattern& pattern, std::string_view url) {
  auto u = parse_page_url(url);
  if (!u || ascii_lower(u->scheme()) != pattern.scheme) return false;
  // Hosts given as IP addresses stop here, since a domain suffix means nothing for them.
  if (u->host_type() != boost::urls::host_type::name) return false;
  // The default port only: a pattern without a port names the scheme's own.
  if (u->has_port() && u->port() != "443" && u->port() != "") return false;
  std::string host = url_host(*u);
  // The leading dot asks for a real subdomain: with example.com, a.example.com passes, while
  // example.com and badexample.com fail.
  std::string suffix = "." + ascii_lower(pattern.domain);
  return host.size() > suffix.size() && host.ends_with(suffix);
}

std::expected<void, std::string> check_access(const Manifest& manifest, std::string_view command,
                                              const platform::Caller& caller) {
  const bool local = is_local_page(caller.frame_url);
  // Gathered over all matching grants, so a deny in one outweighs an allow in another, whatever
  // their order.
  bool allowed = false, denied = false;
  for (const auto& grant : manifest.grants) {
    if (!contains(grant.windows, caller.window_label)) continue;
    bool names_allow = false, names_deny = false;
    for (const auto& id : grant.permissions) {
      const Permission* p = manifest.find_permission(id);
      // An id the manifest doesn't define neither allows nor denies.
      if (!p) continue;
      names_allow = names_allow || contains(p->allow, command);
      names_deny = names_deny || contains(p->deny, command);
    }
    if (!names_allow && !names_deny) continue;
    if (!grant_matches_page(grant, local, caller.frame_url)) continue;
    allowed = allowed || names_allow;
    denied = denied || names_deny;
  }
  if (denied || !allowed)
    return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
  return {};
}

std::expected<void, std::string> check_access(std::string_view command,
                                              const platform::Caller& caller) {
  return check_access(capability_manifest(), command, caller);
}

bool has_permission(const Manifest& manifest, std::string_view permission,
                    const platform::Caller& caller) {
  const bool local = is_local_page(caller.frame_url);
  // Looks for the id in the grant's own list, so the allow and deny lists play no part.
  return std::ranges::any_of(manifest.grants, [&](const Grant& grant) {
    return contains(grant.windows, caller.window_label) &&
           contains(grant.permissions, permission) &&
           grant_matches_page(grant, local, caller.frame_url);
  });
}

}  // namespace lumora::access
