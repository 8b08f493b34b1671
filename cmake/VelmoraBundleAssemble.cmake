# Script mode (cmake -P) of velmora_bundle() in cmake/VelmoraBundle.cmake:
# assembles one .app folder.
#
#   -DBUNDLE_DIR=<Name.app folder> -DEXECUTABLE=<built program>
#   -DINFO_PLIST=<template> -DRESOURCES=<a|b|...> -DRESOURCE_DIRS=<a|b|...>
#   -DREVISION_FILE=<file> -DBUNDLE_NAME=... -DBUNDLE_IDENTIFIER=...
#   -DPRODUCT_NAME=... -DAPP_VERSION=... -DBUILD_NUMBER=...
#
# The bundle is built in <Name.app>.new and renamed into place, so that a
# half-assembled bundle is never where programs look for it.

foreach(required IN ITEMS BUNDLE_DIR EXECUTABLE INFO_PLIST REVISION_FILE BUNDLE_NAME BUNDLE_IDENTIFIER
                          PRODUCT_NAME APP_VERSION BUILD_NUMBER)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "bundle assembly: ${required} is missing")
  endif()
endforeach()

set(revision "unknown")
if(EXISTS "${REVISION_FILE}")
  file(STRINGS "${REVISION_FILE}" revision LIMIT_COUNT 1)
endif()
if(NOT revision MATCHES "^([0-9a-f]+|unknown)$")
  set(revision "unknown")
endif()

get_filename_component(executable_name "${EXECUTABLE}" NAME)

# The values go into XML text unescaped: only characters that need no
# escaping are accepted.
set(VELMORA_BUNDLE_NAME "${BUNDLE_NAME}")
set(VELMORA_BUNDLE_IDENTIFIER "${BUNDLE_IDENTIFIER}")
set(VELMORA_BUNDLE_VERSION "${BUILD_NUMBER}")
set(VELMORA_BUNDLE_SHORT_VERSION "${APP_VERSION}")
set(VELMORA_BUNDLE_EXECUTABLE "${executable_name}")
set(VELMORA_BUILD_IDENTIFIER "${revision}")
string(TIMESTAMP VELMORA_BUILD_TIMESTAMP "%Y-%m-%dT%H:%M:%SZ" UTC)
set(VELMORA_PRODUCT_NAME "${PRODUCT_NAME}")
foreach(value IN ITEMS VELMORA_BUNDLE_NAME VELMORA_BUNDLE_IDENTIFIER VELMORA_BUNDLE_VERSION
                       VELMORA_BUNDLE_SHORT_VERSION VELMORA_BUNDLE_EXECUTABLE VELMORA_PRODUCT_NAME)
  if(NOT "${${value}}" MATCHES "^[A-Za-z0-9 ._+-]+$")
    message(FATAL_ERROR "bundle assembly: unusable ${value} \"${${value}}\"")
  endif()
endforeach()

set(staging "${BUNDLE_DIR}.new")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}/Contents/MacOS" "${staging}/Contents/Resources")

configure_file("${INFO_PLIST}" "${staging}/Contents/Info.plist" @ONLY)
# file(COPY) keeps the program's permissions (and follows no link: the
# built file itself is copied).
file(COPY "${EXECUTABLE}" DESTINATION "${staging}/Contents/MacOS")

string(REPLACE "|" ";" resources "${RESOURCES}")
foreach(file IN LISTS resources)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "bundle assembly: no resource file ${file}")
  endif()
  file(COPY "${file}" DESTINATION "${staging}/Contents/Resources")
endforeach()
string(REPLACE "|" ";" resource_dirs "${RESOURCE_DIRS}")
foreach(dir IN LISTS resource_dirs)
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "bundle assembly: no resource folder ${dir}")
  endif()
  # Without a trailing "/", the folder itself lands in Resources/.
  file(COPY "${dir}" DESTINATION "${staging}/Contents/Resources")
endforeach()

file(REMOVE_RECURSE "${BUNDLE_DIR}")
file(RENAME "${staging}" "${BUNDLE_DIR}")
