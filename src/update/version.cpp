/*
 * Parses, prints and orders semantic versions. parse_version cuts the text from the right, first
 * the build, then the pre-release, then the three numbers, and one malformed piece rejects the
 * whole text. compare relies on that strictness for numeric identifiers, so a Version filled in by
 * hand must keep to the same rules.
 */
#include "update/version.hpp"

#include <charconv>

namespace lumora::update {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "0" passes and "01" does not. The limit is 64 bits: 18446744073709551615 is read, and one more
// gives nullopt because from_chars reports it out of range.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2"; the callers need them to reject such
// text. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  // The build goes first because it may hold a '-': in "1.0.0+a-b" the search for a pre-release
  // would otherwise cut inside the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version v{*major, *minor, *patch, {}};
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      if (is_digits(part) && !number(part)) return std::nullopt;  // leading zero
      v.pre.emplace_back(part);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first differing identifier decides: "rc.9" is older than "rc.10" because 9 has fewer
  // digits, and "1" is older than "alpha" because numbers come before words.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // No leading zeros, so the longer one is larger; equal lengths compare as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // Reached when one list begins with the whole of the other: "alpha" is older than "alpha.1", and
  // two releases compare 0 with 0 and are equal.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace lumora::update
