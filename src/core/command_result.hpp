// The one result type of the shell: a value, or one sentence saying what went wrong. A command
// body's value is JSON for the page.
#pragma once

#include <expected>
#include <string>

#include "core/json.hpp"

namespace lumora {

template <class T = void>
using Result = std::expected<T, std::string>;

using CommandResult = Result<Json>;

}  // namespace lumora
