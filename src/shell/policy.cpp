#include "shell/policy.hpp"

#include <atomic>
#include <ctime>
#include <memory>
#include <system_error>

#include "access/check.hpp"
#include "core/page_url.hpp"
#include "config/build_settings.hpp"
#include "sys/files.hpp"
#include "sys/path.hpp"

namespace lumora::shell {
namespace {

using lumora::ascii_lower;

std::atomic<uint64_t> popup_counter{0};

const std::string& base_host() {
  static const std::string host = [] {
    auto u = lumora::parse_page_url(build::kBaseUrl);
    return u ? lumora::url_host(*u) : std::string();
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
  auto u = lumora::parse_page_url(url);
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

// The longest prefix of `s` of at most `bytes` bytes that does not split a UTF-8 character.
std::string utf8_prefix(std::string_view s, std::size_t bytes) {
  if (bytes >= s.size()) return std::string(s);
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// "2026-05-03 14.07.09" in local time: no colons, which some file systems refuse.
std::string local_time_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  // std::localtime shares one buffer: fine here, the page hooks run on the UI thread only.
  if (const std::tm* local = std::localtime(&t)) {
    parts = *local;
  } else if (const std::tm* utc = std::gmtime(&t)) {
    parts = *utc;
  }
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &parts);
  return std::string(text, n);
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

bool is_stray_local_address(std::string_view url) {
  return lumora::names_local_host(url) && !access::is_local_page(url);
}

bool allows_in_place(std::string_view url) {
  return is_in_place_scheme(lumora::url_scheme(url)) && !is_stray_local_address(url);
}

bool handle_navigation(platform::Platform& platform, const std::string& url) {
  if (allows_in_place(url)) return true;
  // Whatever answers such a form is not the shell: it is neither loaded nor handed on.
  if (is_stray_local_address(url)) return false;
  open_externally(platform, url);
  return false;
}

NewWindowDecision decide_new_window(std::string_view url) {
  return decide_new_window(url, build::kLocalScheme);
}

NewWindowDecision decide_new_window(std::string_view url, std::string_view local_scheme) {
  // Where the local origin is plain http (Windows), the scheme alone says nothing: its pages
  // are judged by their host like any other http page.
  const bool custom_local = local_scheme != "http" && local_scheme != "https";
  // window.open() with no address opens about:blank, which a page then sends somewhere.
  if (url.empty()) return NewWindowDecision::Create;
  auto u = lumora::parse_page_url(url);
  if (!u) return NewWindowDecision::OpenExternallyAndRefuse;  // opens nothing: no scheme
  std::string scheme = ascii_lower(u->scheme());
  if (scheme == "data" || scheme == "blob" || is_stray_local_address(url))
    return NewWindowDecision::Refuse;
  if (scheme == "about" || (custom_local && scheme == local_scheme))
    return NewWindowDecision::Create;
  if ((scheme == "http" || scheme == "https") && is_allowed_popup_host(lumora::url_host(*u)))
    return NewWindowDecision::Create;
  return NewWindowDecision::OpenExternallyAndRefuse;
}

void open_externally(platform::Platform& platform, const std::string& url) {
  if (is_external_scheme(lumora::url_scheme(url)) && !is_stray_local_address(url))
    platform.open_external(url);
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

std::string fit_file_name(const NameParts& parts, std::string_view suffix, std::size_t limit) {
  std::string stem = parts.stem;
  std::string ext = parts.extension ? "." + *parts.extension : "";
  // An "extension" that would crowd out the name is part of the name.
  if (ext.size() > limit / 2) {
    stem += ext;
    ext.clear();
  }
  std::size_t room = limit > suffix.size() + ext.size() ? limit - suffix.size() - ext.size() : 0;
  if (stem.size() > room) stem = utf8_prefix(stem, room);
  return stem + std::string(suffix) + ext;
}

std::optional<std::filesystem::path> reserve_download_path(
    const std::filesystem::path& folder, const std::string& name,
    std::chrono::system_clock::time_point now) {
  NameParts parts = split_name(name);
  if (parts.stem.empty()) parts.stem = "download";
  // The first candidate is the name itself, unless the file system could not hold it.
  std::string first =
      name.size() <= kMaxDownloadNameBytes ? name : fit_file_name(parts, "", kMaxDownloadNameBytes);
  std::optional<std::filesystem::path> reserved;
  // True once a name is reserved, and at a folder that takes no new file at all.
  auto take = [&](const std::string& candidate) {
    auto path = folder / sys::path_from_utf8(candidate);
    if (sys::create_exclusive(path)) {
      reserved = path;
      return true;
    }
    return !entry_exists(path);
  };
  if (take(first)) return reserved;
  for (int n = 1; n <= 999; ++n)
    if (take(fit_file_name(parts, " (" + std::to_string(n) + ")", kMaxDownloadNameBytes)))
      return reserved;
  // Every number is taken (a page can start downloads without the user): a time stamp gives a
  // fresh name without trying ever more numbers on each download.
  const std::string stamp = local_time_stamp(now);
  if (take(fit_file_name(parts, " (" + stamp + ")", kMaxDownloadNameBytes))) return reserved;
  for (int n = 2; n <= 99; ++n)
    if (take(fit_file_name(parts, " (" + stamp + " " + std::to_string(n) + ")",
                           kMaxDownloadNameBytes)))
      return reserved;
  return std::nullopt;
}

std::optional<std::filesystem::path> choose_download_destination(
    platform::Platform& platform, const platform::DownloadStart& download) {
  auto folder = platform.downloads_dir();
  if (!folder) return std::nullopt;
  auto name = choose_download_name(sys::utf8_of(download.proposed_path), download.url);
  return reserve_download_path(*folder, name, platform.now()).value_or(std::filesystem::path());
}

std::string crash_page_url() {
  return std::string(build::kLocalScheme) + "://" + std::string(build::kLocalHost) +
         "/crashed.html";
}

platform::PageHooks::AfterCrash after_web_process_ended(CrashHistory& history,
                                                        std::string_view current_url,
                                                        std::chrono::system_clock::time_point now) {
  // A clock set back counts as soon: it must never make a loop look slow.
  bool again = history.last && now - *history.last < kCrashRepeatWindow;
  history.last = now;
  std::string_view document = current_url.substr(0, current_url.find_first_of("?#"));
  if (document == crash_page_url()) return {};
  if (again || current_url.empty()) return {.reload = false, .load = crash_page_url()};
  return {.reload = true, .load = {}};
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
  hooks.web_process_ended = [p, crashes = std::make_shared<CrashHistory>()](
                                const std::string& current_url) {
    return after_web_process_ended(*crashes, current_url, p->now());
  };
  return hooks;
}

}  // namespace lumora::shell
