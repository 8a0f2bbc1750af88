# Builds of one commit are byte for byte the same wherever and whenever they run.
#
# SOURCE_DATE_EPOCH (the Reproducible Builds convention) is the one time a build may carry
# (scripts/source-date-epoch.sh: as given, else the commit's time). It is put back into the
# environment so string(TIMESTAMP) (release dates) uses it, and kept in the cache for cpack.
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/source-date-epoch.sh
                OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _epoch_found)
if(NOT _epoch_found EQUAL 0)
  message(FATAL_ERROR "scripts/source-date-epoch.sh failed")
endif()
set(LUMORA_SOURCE_DATE_EPOCH "${_epoch}" CACHE INTERNAL "the time this build carries")
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")

# No build or source folder in a release's programs (__FILE__, debug information). The build
# folder's map comes last so it wins where it lies inside the source folder. Dev builds keep
# their folders, so a debugger finds the sources.
if(LUMORA_PROFILE STREQUAL "release")
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
if(WIN32)
  # The PE header's link time would differ on every build.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
