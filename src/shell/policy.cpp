#include "shell/policy.hpp"

#include <atomic>
#include <system_error>

#include "access/page_url.hpp"
#include "config/build_settings.hpp"
#include "sys/files.hpp"
#include "sys/path.hpp"

namespace lumora::shell {
namespace {

using access::ascii_lower;

std::atomic<uint64_t> popup_counter{0};

const std::string& base_host() {
  static const std::string host = [] {
    auto u = access::parse_page_url(build::kBaseUrl);
    return u ? access::url_host(*u) : std::string();
  }();
  return host;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((b & 0xe0) == 0xc0) {
      len = 2, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The part after the last separator of either kind, so no name can climb out of the folder.
std::string_view last_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool usable(std::string_view name) {
  return !name.empty() && is_valid_utf8(name) && name.find('\0') == std::string_view::npos;
}

std::string last_url_segment(std::string_view url) {
  auto u = access::parse_page_url(url);
  if (!u) return {};
  auto segments = u->encoded_segments();
  if (segments.empty()) return {};
  return std::string(segments.back());
}

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

bool is_in_place_scheme(std::string_view scheme) {
  std::string s = ascii_lower(scheme);
  return s == "http" || s == "https" || s == "about" || s == "data" || s == "blob" ||
         s == build::kLocalScheme;
}

bool is_external_scheme(std::string_view scheme) {
  std::string s = ascii_lower(scheme);
  return s == "http" || s == "https" || s == "mailto" || s == "tel" || s == "sms" ||
         s == "whatsapp";
}

bool is_allowed_popup_host(std::string_view host_text) {
  std::string host = ascii_lower(host_text);
  if (host.empty()) return false;
  if (host == "localhost" || host == build::kLocalHost || host == base_host()) return true;
  for (std::string_view entry : build::kAllowedDomains) {
    std::string e = ascii_lower(entry);
    if (host == e) return true;
    if (host.size() > e.size() + 1 && host.ends_with(e) && host[host.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

bool allows_in_place(std::string_view url) { return is_in_place_scheme(access::url_scheme(url)); }

bool handle_navigation(platform::Platform& platform, const std::string& url) {
  if (allows_in_place(url)) return true;
  open_externally(platform, url);
  return false;
}

NewWindowDecision decide_new_window(std::string_view url) {
  auto u = access::parse_page_url(url);
  if (!u) return NewWindowDecision::OpenExternallyAndRefuse;  // opens nothing: no scheme
  std::string scheme = ascii_lower(u->scheme());
  if (scheme == "data" || scheme == "blob") return NewWindowDecision::Refuse;
  if (scheme == "about" || scheme == build::kLocalScheme) return NewWindowDecision::Create;
  if ((scheme == "http" || scheme == "https") && is_allowed_popup_host(access::url_host(*u)))
    return NewWindowDecision::Create;
  return NewWindowDecision::OpenExternallyAndRefuse;
}

void open_externally(platform::Platform& platform, const std::string& url) {
  if (is_external_scheme(access::url_scheme(url))) platform.open_external(url);
}

std::string choose_download_name(std::string_view proposed_path, std::string_view url) {
  std::string chosen = "download";
  for (std::string candidate :
       {std::string(last_component(proposed_path)), last_url_segment(url)}) {
    if (usable(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  std::string_view base = last_component(chosen);
  if (base.empty() || base == "." || base == "..") return "download";
  return std::string(base);
}

NameParts split_name(std::string_view name) {
  if (name == "..") return {std::string(name), std::nullopt};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

platform::PageHooks::Destination reserve_download_path(const std::filesystem::path& folder,
                                                       const std::string& name) {
  NameParts parts = split_name(name);
  std::string stem = parts.stem.empty() ? "download" : parts.stem;
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = name;
    if (n > 0) {
      candidate = stem + " (" + std::to_string(n) + ")";
      if (parts.extension) candidate += "." + *parts.extension;
    }
    auto path = folder / sys::path_from_utf8(candidate);
    if (sys::create_exclusive(path)) return {path, true};
    // Not creatable yet not there (an unwritable folder): let the backend try, without overwrite.
    if (!entry_exists(path)) return {path, false};
  }
  return {folder / sys::path_from_utf8(name), false};
}

std::optional<platform::PageHooks::Destination> choose_download_destination(
    platform::Platform& platform, const platform::DownloadStart& download) {
  auto folder = platform.downloads_dir();
  if (!folder) return std::nullopt;
  return reserve_download_path(
      *folder, choose_download_name(sys::utf8_of(download.proposed_path), download.url));
}

std::string next_popup_label() {
  return "popup-" + std::to_string(popup_counter.fetch_add(1, std::memory_order_relaxed));
}

platform::PageHooks make_page_hooks(platform::Platform& platform, std::string bootstrap_script) {
  platform::PageHooks hooks;
  platform::Platform* p = &platform;
  hooks.navigate = [p](const std::string& url) { return handle_navigation(*p, url); };
  hooks.new_window =
      [p, script = std::move(bootstrap_script)](
          const platform::NewWindowRequest& request) -> std::optional<platform::WindowOptions> {
    switch (decide_new_window(request.url)) {
      case NewWindowDecision::Create: {
        platform::WindowOptions options;
        options.label = next_popup_label();
        options.url = "about:blank";
        options.title = "Lumora";
        options.title_follows_page = true;
        options.bootstrap_script = script;
        options.hooks = make_page_hooks(*p, script);
        return options;
      }
      case NewWindowDecision::Refuse:
        return std::nullopt;
      case NewWindowDecision::OpenExternallyAndRefuse:
        open_externally(*p, request.url);
        return std::nullopt;
    }
    return std::nullopt;
  };
  hooks.download = [p](const platform::DownloadStart& download) {
    return choose_download_destination(*p, download);
  };
  return hooks;
}

}  // namespace lumora::shell
