/*
 * Builds the policy text for a service domain and edits policies as an ordered list of directives.
 * parse_csp turns text into that list, the two editing functions change it in place, and
 * format_csp writes it back as text. Sources have to be added before drop_bare_unsafe_inline runs,
 * because it judges each directive by the nonces and hashes it holds at that moment.
 */
#include "config/csp.hpp"

#include <algorithm>

#include "config/build_settings.hpp"

namespace lumora::config {

std::string content_security_policy(std::string_view service_domain) {
  std::string domain(service_domain);
  // frame-ancestors: the shell's pages show only as a window's top document or inside one
  // another, so no other page can frame them, lay its own clicks over their buttons, or keep
  // their command grant inside itself.
  return "default-src 'self'; connect-src https://*." + domain +
         " http://localhost:* http://127.0.0.1:*; img-src 'self' data: https://*." + domain +
         "; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'"
         "; frame-ancestors 'self'";
}

const std::string& configured_content_security_policy() {
  static const std::string policy = content_security_policy(build::kServiceDomain);
  return policy;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

Csp parse_csp(std::string_view policy) {
  Csp out;
  while (!policy.empty()) {
    std::size_t semi = policy.find(';');
    std::vector<std::string> words = split_sources(policy.substr(0, semi));
    // Stray semicolons, as in "a;;b" or at the end, give no words, and words.front() needs one.
    if (!words.empty()) {
      CspDirective d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
      out.push_back(std::move(d));
    }
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

std::string format_csp(const Csp& policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void add_csp_source(Csp& policy, std::string_view directive, std::string source) {
  for (CspDirective& d : policy) {
    if (d.name == directive) {
      d.sources.push_back(std::move(source));
      return;
    }
  }
  // The new directive starts with this source alone; for a type that fell back to default-src, a
  // browser then uses this list instead.
  policy.push_back({std::string(directive), {std::move(source)}});
}

void drop_bare_unsafe_inline(Csp& policy) {
  constexpr std::string_view kUnsafeInline = "'unsafe-inline'";
  for (CspDirective& d : policy) {
    const bool covered = std::ranges::any_of(d.sources, [](const std::string& s) {
      return s.starts_with("'nonce-") || s.starts_with("'sha256-") || s.starts_with("'sha384-") ||
             s.starts_with("'sha512-");
    });
    // Judged per directive: a nonce in style-src does not keep 'unsafe-inline' in script-src. A
    // directive left without sources stays in the list and allows nothing.
    if (!covered) std::erase(d.sources, kUnsafeInline);
  }
}

}  // namespace lumora::config
