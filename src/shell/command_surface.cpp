/*
 * Answers the calls web pages make to the native side, by looking a name up in one fixed table and
 * running the function registered there. A raw page call is parsed first, then passes the access
 * check, the lookup and the argument check, and only then reaches a body, which can therefore read
 * its arguments without testing them again. Arguments travel as pointers into the caller's JSON,
 * so that JSON has to outlive the body. A failure at one of these steps becomes an error text for
 * the page. Drag-region presses take a separate path that consults the capability manifest alone.
 */
#include "shell/command_surface.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "access/check.hpp"
#include "install/install_info.hpp"
#include "offline/commands.hpp"
#include "screens/outputs.hpp"

namespace lumora::shell {
namespace {

using Args = std::span<const Json* const>;
using Context = const CommandContext&;

// Meant for an argument listed as StringArray: extract_arg has by then confirmed that the value is
// an array and that each element is a string.
std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

std::vector<CommandSpec> build_table() {
  using enum ArgType;
  // A body reads its arguments by position, so a[0] is the first entry of the list above it;
  // reordering a list means renumbering its body. The String type is also what makes the direct
  // get_string() calls valid. Where a second function is given, as for offline_queue,
  // handle_command uses that one while run_command still uses the first, so both must give the
  // same answer.
  std::vector<CommandSpec> table = {
      {"desktop_install_info",
       {},
       [](Context c, Args) { return install::desktop_install_info(c.platform); }},
      {"offline_add",
       {{"entry", Any}},
       [](Context c, Args a) { return offline::offline_add(c.platform, *a[0]); }},
      {"offline_clear_pass",
       {},
       [](Context c, Args) { return offline::offline_clear_pass(c.platform); }},
      {"offline_open", {}, [](Context c, Args) { return offline::offline_open(c.platform); }},
      {"offline_queue",
       {},
       [](Context c, Args) { return offline::offline_queue(c.platform); },
       [](Context c, Args) { return offline::offline_queue_text(c.platform); }},
      {"offline_remove",
       {{"ids", StringArray}},
       [](Context c, Args a) { return offline::offline_remove(c.platform, strings_of(*a[0])); }},
      {"offline_save_pass",
       {{"pass", Any}, {"snapshot", Any}},
       [](Context c, Args a) { return offline::offline_save_pass(c.platform, *a[0], *a[1]); }},
      {"offline_snapshot",
       {},
       [](Context c, Args) { return offline::offline_snapshot(c.platform); }},
      {"offline_status", {}, [](Context c, Args) { return offline::offline_status(c.platform); }},
      {"screens_close_output",
       {{"kind", String}},
       [](Context c, Args a) { return c.outputs.close_output(c.platform, a[0]->get_string()); }},
      {"screens_list",
       {},
       [](Context c, Args) -> CommandResult {
         json::array out;
         for (const auto& s : screens::list_screens(c.platform)) out.push_back(screens::to_json(s));
         return Json(std::move(out));
       }},
      {"screens_open_output",
       {{"kind", String}, {"screen", String}},
       [](Context c, Args a) {
         return c.outputs.open_output(c.platform, a[0]->get_string(), a[1]->get_string());
       }},
      {"screens_outputs", {}, [](Context c, Args) { return c.outputs.outputs(c.platform); }},
  };
  // Lookup stops at the first match, so a second entry of the same name could never be reached.
  if (auto dup = duplicate_name(table)) {
    std::cerr << "internal error: command " << *dup << " is registered twice" << std::endl;
    std::abort();
  }
  return table;
}

std::string format_double(double d) {
  // NaN fails both comparisons and so falls through to the last choice.
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  char buf[64];
  // Finds the fewest digits that read back as the same double: 1.5 gives "2" at precision 1, which
  // differs, then "1.5" at precision 2. Seventeen digits are enough for any finite double, so the
  // loop ends with an exact text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Keeps a whole number recognisable as floating point: 3.0 prints as "3" and becomes "3.0",
  // while 100.0 prints as "1e+02" and is left alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string wrong_type(std::string_view command, std::string_view key, const Json& value,
                       std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built on first use and kept until the process exits, so spans and entry pointers taken from it
  // stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

std::optional<std::string_view> duplicate_name(std::span<const CommandSpec> table) {
  std::set<std::string_view> seen;
  // Reports the name whose repeat comes first: for a, b, b, a the answer is b.
  for (const auto& c : table)
    if (!seen.insert(c.name).second) return c.name;
  return std::nullopt;
}

std::string describe_unexpected(const Json& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_:
      return "floating point `" + format_double(value.get_double()) + "`";
    case json::kind::string:
      return "string " + quote_json(value.get_string());
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

std::expected<const Json*, std::string> extract_arg(std::string_view command, const ArgSpec& spec,
                                                    const Json& args) {
  // Arguments that are not an object are treated like an object without the key. A key present
  // with the value null is not missing: Any accepts it, and the other types report it as a type
  // mismatch.
  const Json* value = args.is_object() ? args.as_object().if_contains(spec.key) : nullptr;
  if (!value) {
    return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                           std::string(command) + "`: command " + std::string(command) +
                           " missing required key " + std::string(spec.key));
  }
  switch (spec.type) {
    case ArgType::Any:
      break;
    case ArgType::String:
      if (!value->is_string())
        return std::unexpected(wrong_type(command, spec.key, *value, "a string"));
      break;
    case ArgType::StringArray:
      if (!value->is_array())
        return std::unexpected(wrong_type(command, spec.key, *value, "a sequence"));
      // An empty array passes. Otherwise the first bad element is described, not the array: ["a",
      // 7] yields "invalid type: integer `7`, expected a string".
      for (const auto& element : value->as_array())
        if (!element.is_string())
          return std::unexpected(wrong_type(command, spec.key, element, "a string"));
      break;
  }
  // Points into `args`, so it is valid only while that value lives unchanged.
  return value;
}

namespace {

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::ranges::find(table, name, &CommandSpec::name);
  // The pointer outlives the local span, because the entries belong to the static table.
  return it == table.end() ? nullptr : &*it;
}

// Collects the values in table order and stops at the first failure, so one error is reported even
// if several arguments are wrong. Keys the command does not list are ignored.
std::expected<std::vector<const Json*>, std::string> take_args(const CommandSpec& command,
                                                               const Json& args) {
  std::vector<const Json*> values;
  for (const auto& spec : command.args) {
    auto value = extract_arg(command.name, spec, args);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
  return values;
}

}  // namespace

// Makes no access check; that belongs to handle_command. An empty optional means an unknown name,
// whereas bad arguments come back as an error inside the result.
std::optional<CommandResult> run_command(Context context, std::string_view name, const Json& args) {
  const auto* command = find_command(name);
  if (!command) return std::nullopt;
  auto values = take_args(*command, args);
  if (!values) return std::unexpected(values.error());
  return command->body(context, *values);
}

void handle_command(Context context, platform::CommandCall&& call) {
  // Comes before the lookup, so a refused caller gets the refusal whether or not the table holds
  // the name.
  if (auto allowed = access::check_access(call.name, call.caller); !allowed) {
    call.respond.reject(allowed.error());
    return;
  }
  const auto* command = find_command(call.name);
  if (!command) {
    call.respond.reject("Command " + call.name + " not found");
    return;
  }
  auto values = take_args(*command, call.args);
  if (!values) {
    call.respond.reject(values.error());
  } else if (command->text_body) {
    // The text form takes precedence, and `body` is not run for such a command.
    auto text = command->text_body(context, *values);
    if (text) {
      call.respond.resolve_text(std::move(*text));
    } else {
      call.respond.reject(text.error());
    }
  } else if (auto result = command->body(context, *values)) {
    call.respond.resolve(*result);
  } else {
    call.respond.reject(result.error());
  }
}

void dispatch_page_call(Context context, platform::PageCall&& call) {
  auto parsed = read_json(call.args_text, kMaxArgsDepth);
  if (!parsed) {
    // JSON.stringify lets lone surrogates through as escapes; the shell's reader refuses them.
    call.respond.reject("The arguments of " + call.name +
                        (parsed.error() == JsonError::TooDeep
                             ? " are nested too deeply."
                             : " cannot be read: they hold broken text."));
    return;
  }
  // With "[1]" as argument text, offline_status still runs, since it takes nothing, while
  // offline_add fails on its missing key `entry`.
  Json args = parsed->is_object() ? std::move(*parsed) : Json(json::object());
  // The temporary call owns the arguments and lasts until handle_command returns, which keeps the
  // pointers handed to the body valid.
  handle_command(context, platform::CommandCall{std::move(call.name), std::move(args),
                                                std::move(call.caller), std::move(call.respond)});
}

platform::DragAction drag_region_action(const platform::Caller& caller, unsigned clicks) {
  using platform::DragAction;
  // Exactly two: a third quick click counts as a move again.
  const bool toggle = clicks == 2;
  const auto permission =
      toggle ? access::kToggleMaximizePermission : access::kWindowDragPermission;
  // Only the permission for the chosen action is tested. A caller allowed to drag but not to
  // maximise gets None on a double click, not a move.
  if (!access::has_permission(access::capability_manifest(), permission, caller))
    return DragAction::None;
  return toggle ? DragAction::ToggleMaximize : DragAction::Move;
}

}  // namespace lumora::shell
