// The shell's one JSON representation (Boost.JSON values) and its canonical text form.
#pragma once

#include <boost/json.hpp>
#include <expected>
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

// The same, saying why a text was refused: too deep is told apart, since the text may still be
// good JSON that must not be written over. The parser keeps its own stack (it does not recurse),
// so the limit only bounds what the rest of the shell walks recursively.
enum class JsonError { Invalid, TooDeep };
std::expected<Json, JsonError> read_json(std::string_view text, std::size_t max_depth = 32,
                                         json::storage_ptr sp = {});

// Whether `text` is exactly what parse_json would accept with the same `max_depth`, checked
// without building the value: a fraction of the cost for a large file.
bool is_json_text(std::string_view text, std::size_t max_depth = 32);


// Nesting allowed in the state files the shell reads back. Far deeper than anyone writes by hand,
// yet shallow enough that the parser, the writer and value copies, which all recurse, stay within
// about 0.5 MB of stack even under ASan. The bridge's own argument limit must stay well below it:
// a queued record holds the arguments two levels down, and a queue too deep to read is set aside.
inline constexpr std::size_t kFileMaxDepth = 1000;

// Canonical text: compact, object members in ascending byte order of their keys, integers kept
// exactly (int64/uint64), other numbers as the shortest text that reads back as the same double.
std::string to_canonical(const Json& value);
void append_canonical(std::string& out, const Json& value);

// For text that parse_json accepted: true only if to_canonical(*parse_json(text)) == text, so a
// file we wrote can be extended in place instead of re-serialised. It may answer false for some
// canonical texts (non-integer numbers, integers over 18 digits, nesting deeper than 64), never
// true for a text that is not canonical. Text that does not parse gives an unspecified answer.
bool is_canonical_text(std::string_view text);

// A JSON string literal for `text` (quotes included), escaped the same way as to_canonical.
std::string quote_json(std::string_view text);

}  // namespace lumora
