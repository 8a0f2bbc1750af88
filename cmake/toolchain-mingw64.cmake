# Cross build for x86_64 Windows with Debian's mingw-w64 (posix thread model: std::thread,
# std::mutex and friends). The native libraries come from scripts/win-deps.sh, which installs
# them into LUMORA_WIN_DEPS; nothing from the build machine's /usr/include or /usr/lib is used.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# scripts/win-deps.sh's default prefix: the user's cache, shared by every checkout.
if(NOT "$ENV{LUMORA_CACHE_DIR}" STREQUAL "")
  set(_cache "$ENV{LUMORA_CACHE_DIR}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache "$ENV{XDG_CACHE_HOME}/lumora")
else()
  set(_cache "$ENV{HOME}/.cache/lumora")
endif()
set(LUMORA_WIN_DEPS "${_cache}/win-deps/${_triple}" CACHE PATH
    "prefix holding the cross-built libsodium, brotli, libcurl and the Boost headers")
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${LUMORA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so the programs need no mingw DLLs beside them. Windows 10 is the oldest target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                        NOMINMAX)

# Tests run under wine through this wrapper (a fresh prefix, no debugger, one wineserver).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
