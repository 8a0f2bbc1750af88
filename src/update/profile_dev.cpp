#include <cstdlib>
#include <string_view>

#include "config/build_settings.hpp"
#include "config/dev_proxy_port.hpp"
#include "update/profile.hpp"
#include "update/task.hpp"

namespace lumora::update {
namespace {

// A whole non-negative number from the environment, or nullopt.
std::optional<long> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

// The stand-in's update host, through its loopback proxy, trusting its certificate for that
// host only.
Route route_for(const std::string& host) {
  if (host != build::kUpdateHost) return {};
  return {"http://127.0.0.1:" + std::to_string(build::dev_proxy_port()),
          std::string(build::kDevStandinCert)};
}

std::chrono::milliseconds first_check_delay() {
  if (auto ms = env_number("LUMORA_DEV_UPDATE_DELAY_MS")) return std::chrono::milliseconds(*ms);
  return kFirstCheckDelay;
}

std::chrono::seconds stall_timeout() {
  if (auto s = env_number("LUMORA_DEV_UPDATE_STALL_S")) return std::chrono::seconds(*s);
  return std::chrono::seconds(30);
}

}  // namespace lumora::update
