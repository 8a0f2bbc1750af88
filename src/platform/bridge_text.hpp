// The command bridge's own sentences, the ones a page sees when a call never reaches a command.
// Written here once for every backend: the host side uses them as they are, the page-side scripts
// get them spliced in as JSON strings.
#pragma once

#include <string_view>

namespace lumora::platform::bridge_text {

inline constexpr std::string_view kNoBridge = "This window does not take calls.";
inline constexpr std::string_view kAnswerUnreadable = "The answer to the call could not be read.";
inline constexpr std::string_view kNameNotText = "The command name must be text.";
inline constexpr std::string_view kCallUnreadable = "The call could not be read.";
// "The arguments of <name> cannot be sent: they are not plain JSON."
inline constexpr std::string_view kArgsNotJsonBefore = "The arguments of ";
inline constexpr std::string_view kArgsNotJsonAfter = " cannot be sent: they are not plain JSON.";
// The access check's refusal, for names that cannot even travel: "Command <name> not allowed by
// ACL".
inline constexpr std::string_view kNotAllowedBefore = "Command ";
inline constexpr std::string_view kNotAllowedAfter = " not allowed by ACL";

}  // namespace lumora::platform::bridge_text
