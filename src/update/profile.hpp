// What differs between the release and dev builds of the updater. Only the dev build's file
// knows the stand-in; the release build's answers are the plain ones.
#pragma once

#include <chrono>
#include <string>

#include "update/http.hpp"

namespace lumora::update {

// How to reach `host`: directly and trusting the system's certificates, unless the dev build
// routes it to its stand-in.
Route route_for(const std::string& host);

// The delay before the first check (20 s; the dev build's tests may shorten it) and the stall
// time-out of a transfer.
std::chrono::milliseconds first_check_delay();
std::chrono::seconds stall_timeout();

}  // namespace lumora::update
