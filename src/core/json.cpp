#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace lumora {

std::optional<Json> parse_json(std::string_view text, json::storage_ptr sp, std::size_t max_depth) {
  json::parse_options opts;  // strict: no comments, no trailing commas, UTF-8 checked
  opts.max_depth = max_depth;
  json::stream_parser parser({}, opts);
  parser.reset(std::move(sp));  // the constructor's resource is only the parser's scratch space
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  parser.finish(ec);
  if (ec) return std::nullopt;
  return parser.release();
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

std::string quote_json(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace lumora
