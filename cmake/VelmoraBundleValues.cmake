# Script-mode helper of the bundle assembly scripts (VelmoraBundleAssemble
# and packaging/assemble_bundle): the values an Info.plist template is
# configured with.
#
# velmora_bundle_values(REVISION_FILE <file> NAME <n> IDENTIFIER <id>
#                       EXECUTABLE <name> APP_VERSION <v> BUILD_NUMBER <b>)
#   Sets, in the caller's scope, VELMORA_BUNDLE_NAME, VELMORA_BUNDLE_IDENTIFIER,
#   VELMORA_BUNDLE_EXECUTABLE, VELMORA_BUNDLE_VERSION (the build number),
#   VELMORA_BUNDLE_SHORT_VERSION (the version), VELMORA_BUILD_IDENTIFIER (the
#   source revision of the file, "unknown" without one) and
#   VELMORA_BUILD_TIMESTAMP (UTC; SOURCE_DATE_EPOCH when set). The values go
#   into XML text unescaped: only characters that need no escaping are
#   accepted, anything else stops the assembly.
function(velmora_bundle_values)
  cmake_parse_arguments(A "" "REVISION_FILE;NAME;IDENTIFIER;EXECUTABLE;APP_VERSION;BUILD_NUMBER" "" ${ARGN})
  set(revision "unknown")
  if(EXISTS "${A_REVISION_FILE}")
    file(STRINGS "${A_REVISION_FILE}" revision LIMIT_COUNT 1)
  endif()
  if(NOT revision MATCHES "^([0-9a-f]+|unknown)$")
    set(revision "unknown")
  endif()
  set(VELMORA_BUNDLE_NAME "${A_NAME}")
  set(VELMORA_BUNDLE_IDENTIFIER "${A_IDENTIFIER}")
  set(VELMORA_BUNDLE_EXECUTABLE "${A_EXECUTABLE}")
  set(VELMORA_BUNDLE_VERSION "${A_BUILD_NUMBER}")
  set(VELMORA_BUNDLE_SHORT_VERSION "${A_APP_VERSION}")
  foreach(value IN ITEMS VELMORA_BUNDLE_NAME VELMORA_BUNDLE_IDENTIFIER VELMORA_BUNDLE_EXECUTABLE
                         VELMORA_BUNDLE_VERSION VELMORA_BUNDLE_SHORT_VERSION)
    if(NOT "${${value}}" MATCHES "^[A-Za-z0-9 ._+-]+$")
      message(FATAL_ERROR "bundle assembly: unusable ${value} \"${${value}}\"")
    endif()
    set(${value} "${${value}}" PARENT_SCOPE)
  endforeach()
  set(VELMORA_BUILD_IDENTIFIER "${revision}" PARENT_SCOPE)
  string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(VELMORA_BUILD_TIMESTAMP "${stamp}" PARENT_SCOPE)
endfunction()
