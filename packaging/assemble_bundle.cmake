# Script mode (cmake -P) of the suite's bundle target in
# packaging/CMakeLists.txt: assembles the application bundle as it is
# installed.
#
#   -DVELMORA_CMAKE_DIR=<the sources' cmake folder> -DBUNDLE_DIR=<Velmora.app folder>
#   -DINFO_PLIST=<template> -DREVISION_FILE=<file>
#   -DMACOS=<a|b|...>            programs of Contents/MacOS (may be empty)
#   -DHELPERS=<a|b|...>          programs of Contents/Helpers
#   -DLAUNCH_SERVICES=<a|...>    programs of Contents/Library/LaunchServices
#   -DSHARED_SUPPORT=<a|...>     files of Contents/SharedSupport
#   -DRESOURCES=<a|...>          files of Contents/Resources
#   -DHELP=<a|...>               files of Contents/Resources/help (the help book)
#   -DMIME=<a|...>               files of Contents/Resources/mime/packages (file types)
#   -DICON_PACKS=<a|...>         pack folders of Contents/Resources/Icons, each copied whole
#   -DSTRIP=<strip program>      empty: programs are copied as built
#   -DBUNDLE_NAME=... -DBUNDLE_IDENTIFIER=... -DBUNDLE_EXECUTABLE=...
#   -DAPP_VERSION=... -DBUILD_NUMBER=... -DSIGNING_KEY_KIND=development|release
#
# Programs get mode 0755, every other file 0644 and every folder 0755,
# whatever the umask of the build: the bundle is installed with the modes it
# has here, and its signature is made after this script. It is built in
# <Velmora.app>.new and renamed into place, so that a half-assembled bundle
# is never where anything looks for it.

foreach(required IN ITEMS VELMORA_CMAKE_DIR BUNDLE_DIR INFO_PLIST REVISION_FILE BUNDLE_NAME BUNDLE_IDENTIFIER BUNDLE_EXECUTABLE
                          APP_VERSION BUILD_NUMBER SIGNING_KEY_KIND)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "bundle assembly: ${required} is missing")
  endif()
endforeach()
if(NOT SIGNING_KEY_KIND MATCHES "^(development|release)$")
  message(FATAL_ERROR "bundle assembly: unknown signing key kind \"${SIGNING_KEY_KIND}\"")
endif()

include("${VELMORA_CMAKE_DIR}/VelmoraBundleValues.cmake")
velmora_bundle_values(REVISION_FILE "${REVISION_FILE}" NAME "${BUNDLE_NAME}" IDENTIFIER "${BUNDLE_IDENTIFIER}"
                      EXECUTABLE "${BUNDLE_EXECUTABLE}" APP_VERSION "${APP_VERSION}" BUILD_NUMBER "${BUILD_NUMBER}")
set(VELMORA_SIGNING_KEY_KIND "${SIGNING_KEY_KIND}")

set(staging "${BUNDLE_DIR}.new")
file(REMOVE_RECURSE "${staging}")
set(folders Contents Contents/MacOS Contents/Helpers Contents/Library Contents/Library/LaunchServices
            Contents/SharedSupport Contents/Resources Contents/Resources/help)
foreach(folder IN LISTS folders)
  file(MAKE_DIRECTORY "${staging}/${folder}")
  file(CHMOD "${staging}/${folder}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

configure_file("${INFO_PLIST}" "${staging}/Contents/Info.plist" @ONLY)
file(CHMOD "${staging}/Contents/Info.plist" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(place list folder program)
  string(REPLACE "|" ";" items "${list}")
  foreach(item IN LISTS items)
    if(NOT EXISTS "${item}" OR IS_DIRECTORY "${item}")
      message(FATAL_ERROR "bundle assembly: no file ${item}")
    endif()
    get_filename_component(name "${item}" NAME)
    set(target "${staging}/${folder}/${name}")
    file(COPY_FILE "${item}" "${target}")
    if(program)
      if(STRIP)
        # What dh_strip does for a package: symbols and debugging
        # information out, the program's own sections (embedded property
        # lists among them) kept.
        execute_process(COMMAND "${STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded
                                "${target}"
                        RESULT_VARIABLE rc ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "bundle assembly: ${STRIP} failed on ${name}: ${err}")
        endif()
      endif()
      file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                         WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endfunction()

place("${MACOS}" Contents/MacOS TRUE)
place("${HELPERS}" Contents/Helpers TRUE)
place("${LAUNCH_SERVICES}" Contents/Library/LaunchServices TRUE)
place("${SHARED_SUPPORT}" Contents/SharedSupport FALSE)
place("${RESOURCES}" Contents/Resources FALSE)
place("${HELP}" Contents/Resources/help FALSE)
if(MIME)
  file(MAKE_DIRECTORY "${staging}/Contents/Resources/mime/packages")
  place("${MIME}" Contents/Resources/mime/packages FALSE)
endif()

if(ICON_PACKS)
  file(MAKE_DIRECTORY "${staging}/Contents/Resources/Icons")
  string(REPLACE "|" ";" packs "${ICON_PACKS}")
  foreach(pack IN LISTS packs)
    if(NOT IS_DIRECTORY "${pack}")
      message(FATAL_ERROR "bundle assembly: no icon pack folder ${pack}")
    endif()
    file(COPY "${pack}" DESTINATION "${staging}/Contents/Resources/Icons"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(CHMOD "${staging}/Contents/Resources/Icons" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

file(REMOVE_RECURSE "${BUNDLE_DIR}")
file(RENAME "${staging}" "${BUNDLE_DIR}")
file(CHMOD "${BUNDLE_DIR}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
