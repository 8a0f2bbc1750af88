// The shell's one JSON representation (Boost.JSON values) and its canonical text form.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

namespace json = boost::json;
using Json = boost::json::value;

// Exactly one JSON value, white space allowed around it; invalid UTF-8 in strings is an error.
// nullopt on any error. A caller that parses large files may pass a monotonic resource; the value
// is built in it. Nesting deeper than `max_depth` is an error.
std::optional<Json> parse_json(std::string_view text, json::storage_ptr sp = {},
                               std::size_t max_depth = 32);

// Canonical text: compact, object members in ascending byte order of their keys, integers kept
// exactly (int64/uint64), other numbers as the shortest text that reads back as the same double.
std::string to_canonical(const Json& value);
void append_canonical(std::string& out, const Json& value);

// A JSON string literal for `text` (quotes included), escaped the same way as to_canonical.
std::string quote_json(std::string_view text);

}  // namespace lumora
