# Build information: the product's name, version and build number, and the
# source revision (short commit identifier) the program is built from.
#
# velmora_build_info(<target>)
#   Adds to <target> a generated build_info.cpp that defines the functions of
#   appframework/build_info.h. An INTERFACE target (a module without sources
#   yet) gets nothing.
#
# The revision is read at build time, not at configure time: the target
# velmora_source_revision runs `git rev-parse --short=8 HEAD` at every build
# and rewrites ${CMAKE_BINARY_DIR}/velmora_source_revision.txt only when the
# answer changes ("unknown" outside a git checkout). Everything made from it
# (build_info.cpp, the bundles' Info.plist) depends on that file, so a new
# commit gives the right revision without a new configure run, and an
# unchanged one rebuilds nothing.

set(VELMORA_PRODUCT_NAME "Velmora")
set(VELMORA_APP_VERSION "1.0.0")
set(VELMORA_BUILD_NUMBER "1000.00.01")
set(VELMORA_BUNDLE_IDENTIFIER_PREFIX "com.kestrunelabs")
# Where support logs are sent (an https address, the whole of it), and the
# sender address of crash reports sent without a window. Empty: the support
# window offers "Save…" only, and nothing is ever sent.
set(VELMORA_SUPPORT_UPLOAD_URL "" CACHE STRING "https address that support logs are sent to (empty: none)")
set(VELMORA_SUPPORT_NOREPLY_ADDRESS "" CACHE STRING "e-mail address named by crash reports sent without a window")
if(VELMORA_SUPPORT_NOREPLY_ADDRESS AND NOT VELMORA_SUPPORT_NOREPLY_ADDRESS MATCHES "^[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "VELMORA_SUPPORT_NOREPLY_ADDRESS is not an e-mail address: \"${VELMORA_SUPPORT_NOREPLY_ADDRESS}\"")
endif()

# The addresses of the maker's services: each a cache variable, empty by
# default, which turns its feature off; programs read them with
# KTServiceAddress(name). A service is one "name=VARIABLE" entry of
# VELMORA_SERVICE_ADDRESSES.
set(VELMORA_SUPPORT_PAGE_URL "" CACHE STRING
    "Web page of the maker's technical support named in failure messages (empty: none)")
set(VELMORA_SECURE_BOOT_HELP_URL "" CACHE STRING
    "Web page on starting a copied system with Secure Boot on, offered by the startup-security notice (empty: none)")
set(VELMORA_OFFERS_PAGE_URL "" CACHE STRING
    "Web page of the maker's drive offers, opened from the Speed Test page (empty: no button)")
set(VELMORA_DEBIAN_INSTALLER_URL "https://www.debian.org/distrib/" CACHE STRING
    "Web page of the Debian installer, offered by the Ignivane page's opening notice (empty: no button)")
set(VELMORA_UPDATE_SERVICE_URL "" CACHE STRING
    "https address of the update service whose signed feed a self-installed bundle reads (empty: no update checks)")
set(VELMORA_ICON_PACK_LIST_URL "" CACHE STRING
    "https address of the signed list of downloadable icon packs (empty: no remote packs)")
set(VELMORA_PROMO_SERVICE_URL "" CACHE STRING
    "https address of the maker's promotion service, asked by the agent's offers and web alerts (empty: nothing asked)")
set(VELMORA_SERVICE_ADDRESSES "support=VELMORA_SUPPORT_PAGE_URL" "support_upload=VELMORA_SUPPORT_UPLOAD_URL"
    "secureboot=VELMORA_SECURE_BOOT_HELP_URL" "updates=VELMORA_UPDATE_SERVICE_URL" "offers=VELMORA_OFFERS_PAGE_URL"
    "installer=VELMORA_DEBIAN_INSTALLER_URL" "iconpacks=VELMORA_ICON_PACK_LIST_URL"
    "promo=VELMORA_PROMO_SERVICE_URL")
foreach(entry IN LISTS VELMORA_SERVICE_ADDRESSES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 1 variable)
  if(NOT "${${variable}}" STREQUAL "" AND NOT "${${variable}}" MATCHES "^https://[A-Za-z0-9._~:/?#@!$&()*+,;=%-]+$")
    message(FATAL_ERROR "${variable}: \"${${variable}}\" is not an https address")
  endif()
endforeach()

set(VELMORA_BUILD_INFO_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VelmoraBuildInfoGenerate.cmake")
set(VELMORA_SOURCE_REVISION_FILE "${CMAKE_BINARY_DIR}/velmora_source_revision.txt")

find_package(Git QUIET)
if(NOT TARGET velmora_source_revision)
  set(_velmora_revision_args
    -DMODE=revision
    -DOUTPUT=${VELMORA_SOURCE_REVISION_FILE}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DGIT_EXECUTABLE=${GIT_EXECUTABLE})
  # A first copy now, so that the file exists before anything is built.
  execute_process(COMMAND "${CMAKE_COMMAND}" ${_velmora_revision_args} -P "${VELMORA_BUILD_INFO_SCRIPT}")
  add_custom_target(velmora_source_revision ALL
    COMMAND "${CMAKE_COMMAND}" ${_velmora_revision_args} -P "${VELMORA_BUILD_INFO_SCRIPT}"
    BYPRODUCTS "${VELMORA_SOURCE_REVISION_FILE}"
    COMMENT "Checking the source revision"
    VERBATIM)
endif()

function(velmora_build_info target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "velmora_build_info: no target ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_info/build_info.cpp")
  set(services "")
  foreach(entry IN LISTS VELMORA_SERVICE_ADDRESSES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 variable)
    list(APPEND services "${name}=${${variable}}")
  endforeach()
  string(REPLACE ";" "|" services "${services}")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}"
      -DMODE=source
      -DOUTPUT=${out}
      -DREVISION_FILE=${VELMORA_SOURCE_REVISION_FILE}
      -DPRODUCT_NAME=${VELMORA_PRODUCT_NAME}
      -DAPP_VERSION=${VELMORA_APP_VERSION}
      -DBUILD_NUMBER=${VELMORA_BUILD_NUMBER}
      "-DSERVICES=${services}"
      "-DSUPPORT_NOREPLY_ADDRESS=${VELMORA_SUPPORT_NOREPLY_ADDRESS}"
      -P "${VELMORA_BUILD_INFO_SCRIPT}"
    DEPENDS "${VELMORA_SOURCE_REVISION_FILE}" "${VELMORA_BUILD_INFO_SCRIPT}"
    COMMENT "Writing the build information of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  add_dependencies(${target} velmora_source_revision)
endfunction()
