// Dev profile only: the port of the stand-in's loopback CONNECT proxy. The build names one;
// LUMORA_DEV_PROXY_PORT may name another, so test workers that run side by side each reach
// their own stand-in. Include it from dev-only sources: a release binary carries neither the
// variable's name nor the port.
#pragma once
#include <cstdlib>

#include "config/build_settings.hpp"

namespace lumora::build {

static_assert(kDevProfile, "the stand-in's proxy port exists in the dev profile only");

inline int dev_proxy_port() {
  const char* text = std::getenv("LUMORA_DEV_PROXY_PORT");
  if (!text || !*text) return kDevProxyPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end || port < 1 || port > 65535) return kDevProxyPort;
  return static_cast<int>(port);
}

}  // namespace lumora::build
