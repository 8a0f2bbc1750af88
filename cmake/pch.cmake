# Precompiled headers (LUMORA_PCH): the standard library, Boost.JSON, GoogleTest (unit tests) and
# GTK + WebKitGTK (the GTK backend) are parsed once per target instead of once per source. GCC
# takes a precompiled header only where the macros and code-generation flags are the ones it was
# made with, so each target makes its own; only targets with enough sources to repay it get one,
# and a source with flags of its own compiles without.
# Unity builds (LUMORA_UNITY): each library's sources, and each test program's, compile in
# batches, one compiler run per batch, so the headers, templates and inline functions they share
# are compiled once per batch instead of once per source (lumora_update: half the CPU time on top
# of its precompiled header). A one-file change recompiles its batch. Not the GTK backend: X11's
# headers define None and friends, which then break the sources batched after one that includes
# them. Names private to a source (anonymous namespaces, statics) must therefore be unique within
# its target.
option(LUMORA_UNITY "compile each library's and test program's sources in batches (unity build)" ON)
set(LUMORA_UNITY_BATCH_SIZE 8 CACHE STRING "sources per unity batch")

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

# The shell's own targets, and which header each would precompile.
function(_lumora_kind t out)
  get_target_property(_type ${t} TYPE)
  get_target_property(_dir ${t} SOURCE_DIR)
  if(_type STREQUAL "STATIC_LIBRARY" AND t STREQUAL "lumora_backends_gtk")
    set(${out} gtk.hpp PARENT_SCOPE)
  elseif(_type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^lumora_")
    set(${out} core.hpp PARENT_SCOPE)
  elseif(_type STREQUAL "EXECUTABLE" AND _dir MATCHES "/tests/unit/")
    set(${out} tests.hpp PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(LUMORA_UNITY)
  foreach(t IN LISTS _all)
    _lumora_kind(${t} _header)
    if(_header AND NOT _header STREQUAL "gtk.hpp")
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${LUMORA_UNITY_BATCH_SIZE})
      # Sources that read the version compile on their own: a build of another version (the
      # e2e suite's update package) then shares every batch with the dev build, in ccache.
      get_target_property(_sources ${t} SOURCES)
      get_target_property(_dir ${t} SOURCE_DIR)
      foreach(src IN LISTS _sources)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _path)
        if(_path MATCHES "\\.cpp$" AND EXISTS ${_path})
          file(STRINGS ${_path} _reads REGEX "#include \"config/build_version.hpp\"")
          if(_reads)
            set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES
                                        SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
endif()

if(NOT LUMORA_PCH)
  return()
endif()
set(_pch_dir ${CMAKE_CURRENT_LIST_DIR}/pch)
set(LUMORA_PCH_MIN_SOURCES 3 CACHE STRING "a target gets a precompiled header from this many sources")

foreach(t IN LISTS _all)
  _lumora_kind(${t} _header)
  if(NOT _header)
    continue()
  endif()
  get_target_property(_sources ${t} SOURCES)
  # Sources with flags of their own compile alone, without the header; the rest compile in
  # batches when the target is a unity build. The header pays only from a few compiler runs on.
  set(_cxx 0)
  set(_singles 0)
  foreach(src IN LISTS _sources)
    if(src MATCHES "\\.cpp$")
      get_source_file_property(_own ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(_own)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES
                                    SKIP_PRECOMPILE_HEADERS ON)
      else()
        get_source_file_property(_single ${src} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
        if(_single)
          math(EXPR _singles "${_singles} + 1")
        else()
          math(EXPR _cxx "${_cxx} + 1")
        endif()
      endif()
    endif()
  endforeach()
  get_target_property(_unity ${t} UNITY_BUILD)
  if(_unity)
    math(EXPR _cxx "(${_cxx} + ${LUMORA_UNITY_BATCH_SIZE} - 1) / ${LUMORA_UNITY_BATCH_SIZE}")
  endif()
  math(EXPR _cxx "${_cxx} + ${_singles}")
  if(_cxx GREATER_EQUAL LUMORA_PCH_MIN_SOURCES)
    target_precompile_headers(${t} PRIVATE ${_pch_dir}/${_header})
  endif()
endforeach()
