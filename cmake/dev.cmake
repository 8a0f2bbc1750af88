# The local stand-in for the hosted service (standin/), reached through a loopback CONNECT proxy.
set(LUMORA_SERVICE_DOMAIN "lumora.test" CACHE STRING "registrable domain of the hosted service")
set(LUMORA_BASE_URL "https://app.lumora.test" CACHE STRING "https origin of the hosted application")
set(LUMORA_UPDATE_HOST "releases.lumora.test" CACHE STRING "https host serving /desktop/latest.json")
set(LUMORA_DEV_PROXY_PORT "18480" CACHE STRING "loopback CONNECT proxy of the stand-in")
set(LUMORA_DEV_STANDIN_PORT "18443" CACHE STRING "loopback HTTPS port of the stand-in")

# Optimised by default, so what a newcomer runs and what the benchmarks time is what users get;
# a debug build is one switch away: -DCMAKE_BUILD_TYPE=Debug (scripts/run.sh --debug).
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE "RelWithDebInfo" CACHE STRING "build type (dev default: RelWithDebInfo)" FORCE)
endif()
