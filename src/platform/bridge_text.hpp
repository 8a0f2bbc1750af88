// The command bridge's own sentences, the ones a page sees when a call never reaches a command.
// Written here once for every backend: the host side and the GTK web process use them as they
// are, the page-side script (platform/page_host/page_script.hpp) gets them spliced in as JSON
// strings. Each is a string literal, so data() is NUL-terminated.
#pragma once

#include <string_view>

namespace lumora::platform::bridge_text {

inline constexpr std::string_view kNoBridge = "This window does not take calls.";
inline constexpr std::string_view kAnswerUnreadable = "The answer to the call could not be read.";
inline constexpr std::string_view kNameNotText = "The command name must be text.";
inline constexpr std::string_view kCallUnreadable = "The call could not be read.";
// The web process's own: the answer never came back, the calling document was replaced, or the
// name or arguments are not text that can travel.
inline constexpr std::string_view kDropped = "The call was dropped.";
inline constexpr std::string_view kPageGone = "The page that made the call has gone.";
inline constexpr std::string_view kBadText =
    "The call could not be sent: its name or arguments are not valid text.";
// "The arguments of <name> cannot be sent: they are not plain JSON."
inline constexpr std::string_view kArgsNotJsonBefore = "The arguments of ";
inline constexpr std::string_view kArgsNotJsonAfter = " cannot be sent: they are not plain JSON.";
// The access check's refusal, for names that cannot even travel: "Command <name> not allowed by
// ACL".
inline constexpr std::string_view kNotAllowedBefore = "Command ";
inline constexpr std::string_view kNotAllowedAfter = " not allowed by ACL";

}  // namespace lumora::platform::bridge_text
