// The per-installation identifier and the desktop info reported to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/command_result.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::install {

// An identifier read from install.json is used as stored when it is a string of exactly 32 ASCII
// hexadecimal digits, either case.
bool accepts_install_id(const Json& value);

// A new identifier: two SipHash-1-3 values (index 0, then 1) over the index, the wall-clock time
// in nanoseconds since 1970 (128-bit) and the process id, each keyed with this thread's random
// key, whose first half grows by one per hasher; 32 lower-case hexadecimal digits.
std::string make_install_id(std::chrono::system_clock::time_point now, uint32_t pid);

// The body of desktop_install_info: reads install.json in the application data folder, makes
// and stores a new identifier when it holds no acceptable one, and answers
// {first_launch, install_id, os, platform, version}. Nothing is cached between calls.
CommandResult desktop_install_info(platform::Platform& platform);

}  // namespace lumora::install
