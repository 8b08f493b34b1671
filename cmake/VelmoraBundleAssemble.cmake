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

include("${CMAKE_CURRENT_LIST_DIR}/VelmoraBundleValues.cmake")
get_filename_component(executable_name "${EXECUTABLE}" NAME)
velmora_bundle_values(REVISION_FILE "${REVISION_FILE}" NAME "${BUNDLE_NAME}" IDENTIFIER "${BUNDLE_IDENTIFIER}"
                      EXECUTABLE "${executable_name}" APP_VERSION "${APP_VERSION}" BUILD_NUMBER "${BUILD_NUMBER}")
set(VELMORA_PRODUCT_NAME "${PRODUCT_NAME}")
if(NOT VELMORA_PRODUCT_NAME MATCHES "^[A-Za-z0-9 ._+-]+$")
  message(FATAL_ERROR "bundle assembly: unusable VELMORA_PRODUCT_NAME \"${VELMORA_PRODUCT_NAME}\"")
endif()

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
