#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace lumora {

std::expected<Json, JsonError> read_json(std::string_view text, std::size_t max_depth,
                                         json::storage_ptr sp) {
  json::parse_options opts;  // strict: no comments, no trailing commas, UTF-8 checked
  opts.max_depth = max_depth;
  json::stream_parser parser({}, opts);
  parser.reset(std::move(sp));  // the constructor's resource is only the parser's scratch space
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec == json::error::too_deep) return std::unexpected(JsonError::TooDeep);
  if (ec) return std::unexpected(JsonError::Invalid);
  return parser.release();
}

std::optional<Json> parse_json(std::string_view text, json::storage_ptr sp, std::size_t max_depth) {
  auto value = read_json(text, max_depth, std::move(sp));
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// Takes every event and keeps nothing: the parser itself checks the grammar, the UTF-8 and the
// depth.
struct Checker {
  using ec_t = boost::system::error_code;
  using sv_t = json::string_view;
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_string_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key(sv_t, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv_t, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv_t, ec_t&) { return true; }
  bool on_double(double, sv_t, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

}  // namespace

bool is_json_text(std::string_view text, std::size_t max_depth) {
  json::parse_options opts;  // the same strict rules as parse_json
  opts.max_depth = max_depth;
  json::basic_parser<Checker> parser(opts);
  boost::system::error_code ec;
  const auto used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

namespace {

// Bytes that need an escape in a JSON string.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
  if (!(d == d) || d == std::numeric_limits<double>::infinity() ||
      d == -std::numeric_limits<double>::infinity()) {
    out += "null";  // cannot come from parsed text; JSON has no spelling for it
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Keep it a double when read back: 3.0 must not come back as the integer 3.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const Json& v);

bool is_sorted_by_key(const json::object& obj) {
  const json::key_value_pair* prev = nullptr;
  for (const auto& kv : obj) {
    if (prev && !(prev->key() < kv.key())) return false;
    prev = &kv;
  }
  return true;
}

void append_member(std::string& out, const json::key_value_pair& kv) {
  append_string(out, kv.key());
  out.push_back(':');
  append_value(out, kv.value());
}

void append_value(std::string& out, const Json& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: append_number(out, v.get_int64()); return;
    case json::kind::uint64: append_number(out, v.get_uint64()); return;
    case json::kind::double_: append_double(out, v.get_double()); return;
    case json::kind::string: append_string(out, v.get_string()); return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      out.push_back('{');
      // Files we wrote are already in order: write those straight through, sort only the rest.
      if (is_sorted_by_key(obj)) {
        bool first = true;
        for (const auto& kv : obj) {
          if (!first) out.push_back(',');
          first = false;
          append_member(out, kv);
        }
      } else {
        std::vector<const json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return a->key() < b->key();  // char_traits<char> compares as unsigned bytes
        });
        bool first = true;
        for (const auto* kv : members) {
          if (!first) out.push_back(',');
          first = false;
          append_member(out, *kv);
        }
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_canonical(std::string& out, const Json& value) { append_value(out, value); }

std::string to_canonical(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Scans the string literal opening at text[i]; on success i is one past its closing quote and
// `escaped` tells whether it held any escape.
bool scan_canonical_string(std::string_view text, std::size_t& i, bool& escaped) {
  escaped = false;
  for (++i; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') continue;
    escaped = true;
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        // Only the bytes below 0x20 without a short form, in lower-case hex.
        if (text.size() - i < 5 || text.substr(i + 1, 2) != "00" || !is_lower_hex(text[i + 3]) ||
            !is_lower_hex(text[i + 4]))
          return false;
        const int b = hex_value(text[i + 3]) * 16 + hex_value(text[i + 4]);
        if (b >= 0x20 || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t')
          return false;
        i += 4;
        break;
      }
      default:
        return false;  // \/ and anything else the writer never produces
    }
  }
  return false;
}

// Integers of at most 18 digits only: they are int64 for sure and written back digit for digit.
bool scan_canonical_number(std::string_view text, std::size_t& i) {
  const bool negative = text[i] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t digits = i - first;
  if (digits == 0 || digits > 18) return false;
  if (text[first] == '0' && (digits > 1 || negative)) return false;  // "-0" reads back as "0"
  return i == text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
}

}  // namespace

bool is_canonical_text(std::string_view text) {
  struct Level {
    bool object;
    bool expect_key;  // the next string in this object is a member name
    bool has_key;
    std::string_view last_key;
  };
  constexpr std::size_t kMaxLevels = 64;
  std::array<Level, kMaxLevels> stack;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '{':
      case '[':
        if (depth == kMaxLevels) return false;
        stack[depth++] = Level{c == '{', c == '{', false, {}};
        ++i;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        ++i;
        break;
      case ',':
        if (depth > 0 && stack[depth - 1].object) stack[depth - 1].expect_key = true;
        ++i;
        break;
      case ':':
        ++i;
        break;
      case '"': {
        const std::size_t start = i;
        bool escaped = false;
        if (!scan_canonical_string(text, i, escaped)) return false;
        if (depth > 0 && stack[depth - 1].expect_key) {
          auto& level = stack[depth - 1];
          level.expect_key = false;
          if (escaped) return false;  // escaped names would need decoding to compare
          const auto key = text.substr(start + 1, i - start - 2);
          // string_view compares as unsigned bytes, the writer's order.
          if (level.has_key && !(level.last_key < key)) return false;
          level.last_key = key;
          level.has_key = true;
        }
        break;
      }
      case 't':
      case 'n':
        if (text.size() - i < 4) return false;
        i += 4;
        break;
      case 'f':
        if (text.size() - i < 5) return false;
        i += 5;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!scan_canonical_number(text, i)) return false;
          break;
        }
        return false;  // white space, or anything else outside a string
    }
  }
  return depth == 0 && !text.empty();
}

std::string quote_json(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace lumora
