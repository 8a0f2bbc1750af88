// What a command body gives back: a JSON value for the page, or one sentence for the user.
#pragma once

#include <expected>
#include <string>

#include "core/json.hpp"

namespace lumora {

using CommandResult = std::expected<Json, std::string>;

}  // namespace lumora
