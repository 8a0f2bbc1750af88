# The real hosted service.
set(LUMORA_SERVICE_DOMAIN "lumora.app" CACHE STRING "registrable domain of the hosted service")
set(LUMORA_BASE_URL "https://app.lumora.app" CACHE STRING "https origin of the hosted application")
set(LUMORA_UPDATE_HOST "releases.lumora.app" CACHE STRING "https host serving /desktop/latest.json")
set(LUMORA_DEV_PROXY_PORT "0" CACHE STRING "dev only")
set(LUMORA_DEV_STANDIN_PORT "0" CACHE STRING "dev only")
