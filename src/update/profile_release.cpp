/*
 * Every host gets a default-constructed Route, and both times are fixed, whatever the environment
 * holds.
 */
#include "update/profile.hpp"
#include "update/task.hpp"

namespace lumora::update {

Route route_for(const std::string&) { return {}; }
std::chrono::milliseconds first_check_delay() { return kFirstCheckDelay; }
std::chrono::seconds stall_timeout() { return std::chrono::seconds(30); }

}  // namespace lumora::update
