/*
 * Picks from a JSON release manifest the package a build should move to, or reports that there is
 * none. read_manifest goes from version to date to platform entry, and a failed check ends it with
 * a message. The version comparison comes last, so a malformed manifest is an error even when its
 * release is not newer. The date only has to pass parse_rfc3339; the seconds it returns are
 * dropped there.
 */
#include "update/manifest.hpp"

#include "core/json.hpp"
#include "update/version.hpp"

namespace lumora::update {
namespace {

// Digits at s[pos, pos+n) as a number; -1 when any is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checked here so that a caller may ask for a field before it knows the text is long enough: a
  // short text gives -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // a year's end. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

const json::string* text_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // Nineteen characters up to the seconds and at least one for the zone. The length is tested
  // first, which keeps the indexing here and s[pos] below in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds, in any minute; it counts the same as second 0 of
  // the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leap(year))) return std::nullopt;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // "+01:00" gives 3600, subtracted below: 10:00 at +01:00 is 09:00 UTC.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                  std::string_view target,
                                                                  std::string_view kind,
                                                                  std::string_view current) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) {
    return std::unexpected("the release manifest is not a JSON object");
  }
  const auto& o = doc->get_object();

  const auto* version_text = text_member(o, "version");
  if (!version_text) return std::unexpected("the release manifest has no version");
  auto version = parse_version(*version_text);
  if (!version) {
    return std::unexpected("the release manifest's version is not a semantic version: " +
                           std::string(*version_text));
  }
  if (auto* date = o.if_contains("pub_date"); date && !date->is_null()) {
    if (!date->is_string() || !parse_rfc3339(date->get_string())) {
      return std::unexpected("the release manifest's pub_date is not an RFC 3339 date");
    }
  }
  const auto* platforms = o.if_contains("platforms");
  if (!platforms || !platforms->is_object()) {
    return std::unexpected("the release manifest has no platforms");
  }
  const auto& members = platforms->get_object();
  const json::value* member = nullptr;
  std::string key = std::string(target) + "-" + std::string(kind);
  if (!kind.empty()) member = members.if_contains(key);
  // The assignment inside the call leaves `key` at the last name tried, which the errors below
  // report. A member found under the longer name is final: if it is malformed, the plain target is
  // not tried.
  if (!member) member = members.if_contains(key = std::string(target));
  if (!member) return std::unexpected("the release manifest has no entry for " + key);
  const auto* entry = member->if_object();
  const auto* url = entry ? text_member(*entry, "url") : nullptr;
  const auto* signature = entry ? text_member(*entry, "signature") : nullptr;
  if (!url || !signature || url->empty() || signature->empty()) {
    return std::unexpected("the release manifest's entry for " + key +
                           " needs a url and a signature");
  }

  auto running = parse_version(current);
  if (!running) return std::unexpected("this build's version is not a semantic version");
  if (compare(*version, *running) <= 0) return std::optional<Release>{};
  // The strings are copied because `url` and `signature` point into `doc`, which ends with this
  // call.
  return Release{version->text(), std::string(*url), std::string(*signature)};
}

}  // namespace lumora::update
