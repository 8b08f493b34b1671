# The package's lintian overrides (usr/share/lintian/overrides/velmora),
# written from the places the suite is built for: every top folder in /opt
# that holds one of the places is overridden with all it holds, and the
# machine's log folder keeps its mode.
#
# package.cmake includes this file and calls
#   velmora_write_lintian_overrides(<template> <output> <logs folder> <place>...)
# The tests run it as a script with the same values:
#   cmake -DTEMPLATE=<template> -DOUTPUT=<file> -DLOGS_DIR=<folder> \
#         "-DPLACES=<place>;<place>..." -P lintian_overrides.cmake

function(velmora_write_lintian_overrides template output logs_dir)
  set(tops "")
  foreach(place IN LISTS ARGN)
    if(place MATCHES "^/opt/+([^/]+)")
      list(APPEND tops "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES tops)
  set(VELMORA_LINTIAN_OPT_OVERRIDES "")
  foreach(top IN LISTS tops)
    string(APPEND VELMORA_LINTIAN_OPT_OVERRIDES "velmora: dir-or-file-in-opt [opt/${top}/*]\n")
  endforeach()
  string(REGEX REPLACE "^/+" "" VELMORA_MACHINE_LOGS_DIR_RELATIVE "${logs_dir}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(value IN ITEMS TEMPLATE OUTPUT LOGS_DIR)
    if(NOT DEFINED ${value})
      message(FATAL_ERROR "lintian_overrides.cmake: -D${value}=... is missing")
    endif()
  endforeach()
  velmora_write_lintian_overrides("${TEMPLATE}" "${OUTPUT}" "${LOGS_DIR}" ${PLACES})
endif()
