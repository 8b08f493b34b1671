# Application bundles: the folder layout that ns::Bundle reads.
#
# velmora_bundle(TARGET <executable target> NAME <Name>
#                [INFO_PLIST <template>] [IDENTIFIER <bundle identifier>]
#                [RESOURCES <files>...] [RESOURCE_DIRS <folders>...])
#
#   Assembles, whenever the executable, the template, a resource or the
#   source revision changes:
#
#     ${CMAKE_BINARY_DIR}/bundles/<Name>.app/Contents/Info.plist
#     ${CMAKE_BINARY_DIR}/bundles/<Name>.app/Contents/MacOS/<executable file name>
#     ${CMAKE_BINARY_DIR}/bundles/<Name>.app/Contents/Resources/<each file>
#     ${CMAKE_BINARY_DIR}/bundles/<Name>.app/Contents/Resources/<each folder, whole>
#
#   The bundle is built anew in a temporary folder and then put in place, so
#   that nothing stale (a removed resource) survives. The template (default
#   cmake/VelmoraInfo.plist.in) is configured with @ONLY and these values:
#
#     @VELMORA_BUNDLE_NAME@           <Name>                   CFBundleName
#     @VELMORA_BUNDLE_IDENTIFIER@     IDENTIFIER, default      CFBundleIdentifier
#                                     com.kestrunelabs.<Name>
#     @VELMORA_BUNDLE_VERSION@        the build number         CFBundleVersion
#     @VELMORA_BUNDLE_SHORT_VERSION@  the version              CFBundleShortVersionString
#     @VELMORA_BUNDLE_EXECUTABLE@     the executable's name    CFBundleExecutable
#     @VELMORA_BUILD_IDENTIFIER@      the source revision      KTBuildIdentifier
#     @VELMORA_BUILD_TIMESTAMP@       UTC, 2024-05-01T12:00:00Z KTBuildTimestamp
#                                     (SOURCE_DATE_EPOCH when set)
#     @VELMORA_PRODUCT_NAME@          "Velmora"
#
#   Results, on the executable target:
#     property VELMORA_BUNDLE_DIR     the .app folder
#     property VELMORA_BUNDLE_TARGET  the custom target that assembles it,
#                                     <executable target>_bundle (part of ALL)
#
#   A step that must follow the assembly (signing) is a POST_BUILD command
#   of that custom target, e.g. velmora_sign_bundle(<target>_bundle <dir>);
#   it runs at every build, after any assembly. A failed assembly leaves no
#   stamp behind, so it runs again at the next build.

set(VELMORA_BUNDLE_ASSEMBLE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/VelmoraBundleAssemble.cmake")
set(VELMORA_DEFAULT_INFO_PLIST "${CMAKE_CURRENT_LIST_DIR}/VelmoraInfo.plist.in")
set(VELMORA_BUNDLES_DIR "${CMAKE_BINARY_DIR}/bundles")

function(velmora_bundle)
  cmake_parse_arguments(A "" "TARGET;NAME;INFO_PLIST;IDENTIFIER" "RESOURCES;RESOURCE_DIRS" ${ARGN})
  if(NOT A_TARGET OR NOT TARGET ${A_TARGET})
    message(FATAL_ERROR "velmora_bundle: TARGET must name an executable target")
  endif()
  get_target_property(type ${A_TARGET} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "velmora_bundle: ${A_TARGET} is not an executable")
  endif()
  if(NOT A_NAME MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "velmora_bundle: unusable NAME \"${A_NAME}\"")
  endif()
  if(NOT A_INFO_PLIST)
    set(A_INFO_PLIST "${VELMORA_DEFAULT_INFO_PLIST}")
  endif()
  get_filename_component(template "${A_INFO_PLIST}" ABSOLUTE)
  if(NOT A_IDENTIFIER)
    set(A_IDENTIFIER "${VELMORA_BUNDLE_IDENTIFIER_PREFIX}.${A_NAME}")
  endif()

  set(resources)
  set(depends "${template}" "${VELMORA_BUNDLE_ASSEMBLE_SCRIPT}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VelmoraBundleValues.cmake"
              "${VELMORA_SOURCE_REVISION_FILE}")
  foreach(file IN LISTS A_RESOURCES)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND resources "${file}")
    list(APPEND depends "${file}")
  endforeach()
  set(resource_dirs)
  foreach(dir IN LISTS A_RESOURCE_DIRS)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND resource_dirs "${dir}")
    file(GLOB_RECURSE inside CONFIGURE_DEPENDS "${dir}/*")
    list(APPEND depends ${inside})
  endforeach()
  # Lists travel to the script with "|" between items (";" would split the
  # command line).
  string(REPLACE ";" "|" resources_arg "${resources}")
  string(REPLACE ";" "|" resource_dirs_arg "${resource_dirs}")

  set(bundle_dir "${VELMORA_BUNDLES_DIR}/${A_NAME}.app")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.app.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${stamp}"
    COMMAND "${CMAKE_COMMAND}"
      "-DBUNDLE_DIR=${bundle_dir}"
      "-DEXECUTABLE=$<TARGET_FILE:${A_TARGET}>"
      "-DINFO_PLIST=${template}"
      "-DRESOURCES=${resources_arg}"
      "-DRESOURCE_DIRS=${resource_dirs_arg}"
      "-DREVISION_FILE=${VELMORA_SOURCE_REVISION_FILE}"
      "-DBUNDLE_NAME=${A_NAME}"
      "-DBUNDLE_IDENTIFIER=${A_IDENTIFIER}"
      "-DPRODUCT_NAME=${VELMORA_PRODUCT_NAME}"
      "-DAPP_VERSION=${VELMORA_APP_VERSION}"
      "-DBUILD_NUMBER=${VELMORA_BUILD_NUMBER}"
      -P "${VELMORA_BUNDLE_ASSEMBLE_SCRIPT}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${A_TARGET} ${depends}
    COMMENT "Assembling ${A_NAME}.app"
    VERBATIM)
  add_custom_target(${A_TARGET}_bundle ALL DEPENDS "${stamp}")
  add_dependencies(${A_TARGET}_bundle velmora_source_revision)
  set_target_properties(${A_TARGET} PROPERTIES
    VELMORA_BUNDLE_DIR "${bundle_dir}"
    VELMORA_BUNDLE_TARGET ${A_TARGET}_bundle)
endfunction()
