# Script mode (cmake -P): the package's changelog, compressed as Debian
# wants it (gzip -9n: no name or time stamp inside).
#
#   -DTEMPLATE=<changelog.in> -DREVISION_FILE=<file> -DOUTPUT=<changelog.gz>
#   -DVERSION=... -DMAINTAINER=... -DGZIP=<gzip program>
set(revision "unknown")
if(EXISTS "${REVISION_FILE}")
  file(STRINGS "${REVISION_FILE}" revision LIMIT_COUNT 1)
endif()
set(VELMORA_PACKAGE_VERSION "${VERSION}")
set(VELMORA_PACKAGE_REVISION "${revision}")
set(VELMORA_PACKAGE_MAINTAINER "${MAINTAINER}")
# SOURCE_DATE_EPOCH, when set, gives the date (reproducible builds).
string(TIMESTAMP VELMORA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME_WLE)
configure_file("${TEMPLATE}" "${folder}/${name}" @ONLY)
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${GZIP}" -9n "${folder}/${name}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${err}")
endif()
file(CHMOD "${OUTPUT}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
