# Precompiled headers (LUMORA_PCH): the standard library, Boost.JSON, GoogleTest (unit tests) and
# GTK + WebKitGTK (the GTK backend) are parsed once per target instead of once per source. GCC
# takes a precompiled header only where the macros and code-generation flags are the ones it was
# made with, so each target makes its own; only targets with enough sources to repay it get one,
# and a source with flags of its own compiles without.
# Unity builds (LUMORA_UNITY, off until every configuration has been built and tested with it):
# each library's sources compile in batches of a few, one compiler run per batch, which halved
# the CPU time lumora_update took on top of its precompiled header. A one-file change recompiles
# its batch. Not for the test programs (their files may share helper names) nor the cross build
# (its Windows-only sources are not compiled together anywhere else first).
option(LUMORA_UNITY "compile each library's sources in batches (unity build)" OFF)
set(LUMORA_UNITY_BATCH_SIZE 8 CACHE STRING "sources per unity batch")
if(LUMORA_UNITY AND NOT CMAKE_CROSSCOMPILING)
  function(_lumora_unity_targets dir)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS _targets)
      get_target_property(_type ${t} TYPE)
      # Not the GTK backend: X11's headers define None and friends, which then break the
      # sources batched after one that includes them.
      if(_type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^lumora_" AND NOT t STREQUAL "lumora_platform_gtk")
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON
                              UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_BATCH_SIZE})
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS _subdirs)
      _lumora_unity_targets(${sub})
    endforeach()
  endfunction()
  _lumora_unity_targets(${PROJECT_SOURCE_DIR})
endif()

if(NOT LUMORA_PCH)
  return()
endif()
set(_pch_dir ${CMAKE_CURRENT_LIST_DIR}/pch)
set(LUMORA_PCH_MIN_SOURCES 3 CACHE STRING "a target gets a precompiled header from this many sources")

function(_lumora_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS _subdirs)
    _lumora_collect_targets(${sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

_lumora_collect_targets(${PROJECT_SOURCE_DIR} _all)
foreach(t IN LISTS _all)
  get_target_property(_type ${t} TYPE)
  get_target_property(_dir ${t} SOURCE_DIR)
  if(_type STREQUAL "STATIC_LIBRARY" AND t STREQUAL "lumora_platform_gtk")
    set(_header gtk.hpp)
  elseif(_type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^lumora_")
    set(_header core.hpp)
  elseif(_type STREQUAL "EXECUTABLE" AND _dir MATCHES "/tests/unit/")
    set(_header tests.hpp)
  else()
    continue()
  endif()
  get_target_property(_sources ${t} SOURCES)
  set(_cxx 0)
  foreach(src IN LISTS _sources)
    if(src MATCHES "\\.cpp$")
      get_source_file_property(_own ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(_own)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES
                                    SKIP_PRECOMPILE_HEADERS ON)
      else()
        math(EXPR _cxx "${_cxx} + 1")
      endif()
    endif()
  endforeach()
  if(_cxx GREATER_EQUAL LUMORA_PCH_MIN_SOURCES)
    target_precompile_headers(${t} PRIVATE ${_pch_dir}/${_header})
  endif()
endforeach()
