# Include surfaces. Every header is reached as "<area>/<name>.hpp", but no library sees all of
# src/: each gets a folder of its own under <build>/surface holding links to the headers of the
# areas it was given, so a header of an area a library does not link does not even compile.
# tools/layers.txt says which areas may use which; tools/check_layers.py holds the sources to it.
#
# lumora_surface(<target> <area folder> [FILES <header>...] [EXCLUDE <header>...])
#   gives <target> (and whatever links it) the area's headers: those named by FILES, otherwise
#   every header directly in src/<area> (not its sub-folders, which are areas of their own)
#   but those named by EXCLUDE.
function(lumora_surface target area)
  cmake_parse_arguments(S "" "" "FILES;EXCLUDE" ${ARGN})
  set(_src ${PROJECT_SOURCE_DIR}/src/${area})
  if(S_FILES)
    set(_headers ${S_FILES})
  else()
    file(GLOB _headers CONFIGURE_DEPENDS RELATIVE ${_src} ${_src}/*.hpp ${_src}/*.h)
    if(S_EXCLUDE)
      list(REMOVE_ITEM _headers ${S_EXCLUDE})
    endif()
  endif()
  string(REPLACE "/" "_" _key "${target}__${area}")
  set(_root ${PROJECT_BINARY_DIR}/surface/${_key})
  file(REMOVE_RECURSE ${_root})
  file(MAKE_DIRECTORY ${_root}/${area})
  foreach(h IN LISTS _headers)
    if(NOT EXISTS ${_src}/${h})
      message(FATAL_ERROR "lumora_surface(${target} ${area}): no header src/${area}/${h}")
    endif()
    file(CREATE_LINK ${_src}/${h} ${_root}/${area}/${h} SYMBOLIC)
  endforeach()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root})
  else()
    target_include_directories(${target} PUBLIC ${_root})
  endif()
endfunction()
