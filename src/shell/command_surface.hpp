// The command surface: the thirteen commands pages may call, their arguments and their bodies.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::screens {
class Outputs;
}

namespace lumora::shell {

// What a command body may reach: the platform, and the presentation outputs that shell::run
// owns for the life of its loop.
struct CommandContext {
  platform::Platform& platform;
  screens::Outputs& outputs;
};

enum class ArgType { Any, String, StringArray };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// A body gets its arguments in table order, already present and of the listed types.
using CommandBody = CommandResult (*)(const CommandContext&, std::span<const Json* const> args);

// The same result already written as canonical JSON text, for a command whose answer can be
// large and is often stored that way (the queue): the bridge passes it on without a parse.
using TextBody = std::expected<std::string, std::string> (*)(const CommandContext&,
                                                             std::span<const Json* const> args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandBody body;
  TextBody text_body = nullptr;  // when set, the handler answers with it instead of `body`
};

// The command table, in name order. Built once; a duplicate name ends the process.
std::span<const CommandSpec> command_table();

// The first name that occurs twice, if any.
std::optional<std::string_view> duplicate_name(std::span<const CommandSpec> table);

// How a JSON reader would describe `value` in a type mismatch: "integer `7`", "string \"x\"",
// "boolean `true`", "floating point `1.5`", "null", "sequence", "map".
std::string describe_unexpected(const Json& value);

// The argument value, or the error text for a missing or mistyped one:
//   missing:    invalid args `key` for command `name`: command name missing required key key
//   wrong type: invalid args `key` for command `name`: invalid type: <description>, expected
//               a string | a sequence
std::expected<const Json*, std::string> extract_arg(std::string_view command, const ArgSpec& spec,
                                                    const Json& args);

// Runs the named command: nullopt when the name is not in the table (the call is declined).
std::optional<CommandResult> run_command(const CommandContext& context, std::string_view name,
                                         const Json& args);

// The command handler: access check, then the surface; answers call.respond exactly once.
// Refused: "Command X not allowed by ACL"; declined: "Command X not found".
void handle_command(const CommandContext& context, platform::CommandCall&& call);

// Arguments nested deeper than this are refused; no command takes anything close to it.
inline constexpr std::size_t kMaxArgsDepth = 32;

// A page call as the backend carried it: reads the argument text (anything but an object counts
// as {}), then handle_command. Unreadable text: "The arguments of X cannot be read: they hold
// broken text."; too deep: "The arguments of X are nested too deeply."
void dispatch_page_call(const CommandContext& context, platform::PageCall&& call);

// A press in a page's drag region: two clicks toggle maximise, others move the window, each only
// where the capability manifest grants the caller that platform permission.
platform::DragAction drag_region_action(const platform::Caller& caller, unsigned clicks);

}  // namespace lumora::shell
