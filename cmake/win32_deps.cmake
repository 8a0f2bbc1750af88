# The cross build's libraries, from scripts/win-deps.sh's prefix, under the names the native
# build gets from pkg-config and find_package, so the areas link the same way on both.
set(_deps "${LUMORA_WIN_DEPS}")
if(NOT EXISTS "${_deps}/.stamp")
  message(FATAL_ERROR "no cross-built libraries in ${_deps}: run scripts/win-deps.sh first")
endif()

add_library(PkgConfig::SODIUM STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

add_library(lumora_brotli_common STATIC IMPORTED GLOBAL)
set_target_properties(lumora_brotli_common PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libbrotlicommon.a")
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::BROTLI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES
    "${_deps}/lib/libbrotlidec.a;${_deps}/lib/libbrotlienc.a;lumora_brotli_common")

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32")
set(CURL_FOUND TRUE)

# Boost.JSON and Boost.URL header-only: their sources compiled once, from the copied headers.
add_library(lumora_boost_src STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_src.cpp)
target_include_directories(lumora_boost_src SYSTEM PUBLIC "${_deps}/include")
target_compile_definitions(lumora_boost_src PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS lumora_boost_src)
add_library(Boost::url ALIAS lumora_boost_src)
