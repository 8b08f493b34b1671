# The .deb of the suite, made by CPack from the install rules
# (scripts/package): package "velmora", its shared-library dependencies
# computed by dpkg-shlibdeps, the tools it runs, maintainer scripts that
# hand the units to a running systemd, and the documents Debian asks for.
#
# Depends: what velmorad and the tools need for their everyday work on any
# disk: partition tables (gdisk's sgdisk, parted, fdisk's sfdisk) and the
# checkers and formatters of the file systems every machine meets (FAT,
# exFAT, ext). Recommends: what one feature needs, without which the rest
# works: S.M.A.R.T. (smartmontools), malware scans (clamav), file copies
# (rsync), boot loaders of bootable copies (grub, efibootmgr, mtools), APFS
# (apfsprogs), LUKS (cryptsetup-bin), the users of a volume (lsof), and
# polkit for administrator prompts (without it, administrator groups count).

find_program(VELMORA_GZIP_PROGRAM gzip REQUIRED)
set(_package_version "${VELMORA_APP_VERSION}")
set(_doc_files "${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz")
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/doc"
  COMMAND "${CMAKE_COMMAND}"
    "-DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in"
    "-DREVISION_FILE=${VELMORA_SOURCE_REVISION_FILE}"
    "-DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz"
    "-DVERSION=${_package_version}"
    "-DMAINTAINER=${VELMORA_PACKAGE_MAINTAINER}"
    "-DGZIP=${VELMORA_GZIP_PROGRAM}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/make_changelog.cmake"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in" "${CMAKE_CURRENT_SOURCE_DIR}/make_changelog.cmake"
          "${VELMORA_SOURCE_REVISION_FILE}"
  COMMENT "Writing the package's changelog"
  VERBATIM)
add_custom_target(velmora_package_docs ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz")
add_dependencies(velmora_package_docs velmora_source_revision)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright" "${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${_doc_dest}" PERMISSIONS ${_file_modes})
include(${CMAKE_CURRENT_SOURCE_DIR}/lintian_overrides.cmake)
velmora_write_lintian_overrides("${CMAKE_CURRENT_SOURCE_DIR}/debian/lintian-overrides.in"
  "${CMAKE_CURRENT_BINARY_DIR}/lintian/velmora" "${VELMORA_MACHINE_LOGS_DIR}"
  "${VELMORA_TOOLS_DIR}" "${VELMORA_APP_BUNDLE_PATH}" "${VELMORA_HELPER_FOLDER}" "${VELMORA_MACHINE_LOGS_DIR}"
  "${VELMORA_SYSTEMD_SYSTEM_UNIT_DIR}" "${VELMORA_POLKIT_ACTIONS_FOLDER}" "${VELMORA_TMPFILES_DIR}"
  "${VELMORA_DESKTOP_ENTRIES_DIR}" "${VELMORA_METAINFO_DIR}" "${VELMORA_DOC_DIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/lintian/velmora" DESTINATION "usr/share/lintian/overrides"
        PERMISSIONS ${_file_modes})

# Maintainer scripts.
set(VELMORA_SOCKET_UNITS "velmorad.socket dmservice.socket ${_vurid_label}.socket")
set(VELMORA_SERVICE_UNITS "velmorad.service dmservice.service ${_vurid_label}.service")
set(VELMORA_TMPFILES_NAME "velmora.conf")
set(VELMORA_SOCKET_FILES "com.kestrunelabs.Velmora.sock com.kestrunelabs.dmservice.sock ${_vurid_label}.sock")
get_filename_component(VELMORA_INSTALL_PARENT "${VELMORA_TOOLS_DIR}" DIRECTORY)
set(_scripts)
foreach(script IN ITEMS postinst prerm postrm)
  configure_file(debian/${script}.in control/${script} @ONLY)
  file(CHMOD "${CMAKE_CURRENT_BINARY_DIR}/control/${script}" PERMISSIONS ${_program_modes})
  list(APPEND _scripts "${CMAKE_CURRENT_BINARY_DIR}/control/${script}")
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora")
set(CPACK_PACKAGE_VERSION "${_package_version}")
set(CPACK_PACKAGE_VENDOR "Kestrune Labs")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disk maintenance suite")
set(CPACK_PACKAGE_DESCRIPTION "Velmora checks, repairs, partitions, clones and erases drives.
It shows every drive, partition and volume with its health, runs surface
scans, file-system checks and repairs, secure erase, speed tests, block
duplicates and file-level clones, and decodes its own trace logs. A root
daemon, started on demand through its socket, runs the privileged work
through the suite's own command-line tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gdisk, parted, fdisk, dosfstools, exfatprogs, e2fsprogs")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "smartmontools, clamav, clamav-freshclam, rsync, grub2-common, grub-pc-bin, grub-efi-amd64-bin, efibootmgr, mtools, apfsprogs, cryptsetup-bin, lsof, polkitd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
set(CPACK_STRIP_FILES OFF)
include(CPack)
