/*
 * Turns timestamp text into seconds since 1970 and back, with no shared state. Parsing trims the
 * text, splits it at the first 'T', reads the date and time pieces as integers, checks their
 * ranges and only then does the calendar sum. Formatting runs the same calendar arithmetic
 * backwards. Both directions count days in 400-year eras of 146097 days, with years that start on
 * 1 March so that a leap day falls at the end of its year.
 */
#include "offline/timestamp.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace lumora::offline {
namespace {

// Any 64-bit year turned into seconds fits in 128 bits, so the range check can come after the
// arithmetic.
__extension__ using Wide = __int128;

// UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Each cut restarts the table, so mixed runs of spaces go too; an end is finished when a whole
// pass matches nothing.
std::string_view trim_spaces(std::string_view s) {
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (auto sp : kSpaces)
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        cut = true;
        break;
      }
  }
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (auto sp : kSpaces)
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        cut = true;
        break;
      }
  }
  return s;
}

// A signed decimal: optional '+' or '-', then one or more digits, nothing else.
std::optional<std::int64_t> read_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // An unsigned from_chars accepts no sign, so "+-5" fails here; the end check refuses trailing
  // characters such as "5x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative side reaches one further, to 2^63. Negating while still unsigned wraps instead
    // of overflowing and yields INT64_MIN.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Splits at `sep`; piece i of the text, or nullopt when there are fewer pieces.
std::optional<std::string_view> piece(std::string_view s, char sep, int index) {
  for (int i = 0; i < index; ++i) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    s.remove_prefix(at + 1);
  }
  // Without a further separator find gives npos, so the last piece runs to the end of the text.
  return s.substr(0, s.find(sep));
}

std::optional<std::int64_t> read_piece(std::string_view s, char sep, int index) {
  auto p = piece(s, sep, index);
  if (!p) return std::nullopt;
  return read_int(*p);
}

// Division rounding down, where C++ rounds towards zero: -1 / 400 gives -1, not 0, which keeps the
// remainder within the era non-negative.
template <class T>
T floor_div(T a, T b) {
  T q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// January and February count as months 10 and 11 of the previous year. For 1970-01-01: y 1969, era
// 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
Wide days_from_civil(Wide y, Wide m, Wide d) {
  if (m <= 2) y -= 1;
  const Wide era = floor_div<Wide>(y, 400);
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  text = trim_spaces(text);
  while (text.ends_with('Z')) text.remove_suffix(1);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = text.substr(0, t);
  auto time = text.substr(t + 1);

  const auto year = read_piece(date, '-', 0);
  const auto month = read_piece(date, '-', 1);
  const auto day = read_piece(date, '-', 2);
  if (!year || !month || !day) return std::nullopt;

  // A '-' offset is not cut off, so it stays in its piece and makes read_int fail.
  time = time.substr(0, time.find_first_of(".+"));
  const auto hour = read_piece(time, ':', 0);
  const auto minute = read_piece(time, ':', 1);
  if (!hour || !minute) return std::nullopt;
  std::int64_t second = 0;
  // Absent seconds count as 0, but an empty piece, as in "09:30:", is refused.
  if (piece(time, ':', 2)) {
    auto s = read_piece(time, ':', 2);
    if (!s) return std::nullopt;
    second = *s;
  }

  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // Second 60 carries into the next minute through the sum below.
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;

  const Wide total = days_from_civil(*year, *month, *day) * 86400 + Wide{*hour} * 3600 +
                     Wide{*minute} * 60 + second;
  if (total < INT64_MIN || total > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::string format_timestamp(std::int64_t seconds) {
  // Split without multiplying back, which would overflow near the ends of the range.
  const bool before_midnight = seconds % 86400 < 0;
  // For -1 this gives day -1 and rest 86399, hence 1969-12-31T23:59:59Z.
  const std::int64_t days = seconds / 86400 - (before_midnight ? 1 : 0);
  const std::int64_t rest = seconds % 86400 + (before_midnight ? 86400 : 0);
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div<std::int64_t>(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing: the era's last day, 146096, becomes 145999
  // and gives year 399, where a plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March, 0 to 11: doy 306 gives 10, which is January, day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[64];
  const unsigned long long abs_year = year < 0 ? 0ULL - static_cast<unsigned long long>(year)
                                               : static_cast<unsigned long long>(year);
  const int n =
      std::snprintf(buf, sizeof buf, "%s%04llu-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                    year < 0 ? "-" : "", abs_year, static_cast<long long>(month),
                    static_cast<long long>(day), static_cast<long long>(rest / 3600),
                    static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace lumora::offline
