# SPDX-License-Identifier: ISC
# Installation and packaging: the two programs, their manual pages, the licence, an example
# configuration, the systemd user unit, and (with MERVIK_PACKAGE, the package preset) a Debian
# package that holds exactly the installed tree. dist/install-manifest.txt lists what is installed.
include(GNUInstallDirs)

# Directories made by the install get the same modes whatever the umask, as in the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(MERVIK_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
  "Directory of the systemd user unit, relative to the installation prefix")

install(TARGETS xmervik mervik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/mervik.CFG DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES dist/completion/mervik dist/completion/xmervik DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The licence in Debian's machine-readable copyright format: a header, then LICENSE's text as the
# body of the License field (blank lines become " .", every line is indented by one blank).
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licenceText)
string(REGEX REPLACE "^ISC License\n\n" "" licenceText "${licenceText}")
string(REGEX REPLACE "\n+$" "" licenceText "${licenceText}")
string(REPLACE "\n\n" "\n.\n" licenceText "${licenceText}")
string(REPLACE "\n" "\n " licenceText "${licenceText}")
file(WRITE "${PROJECT_BINARY_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: 2026 The mervik developers
License: ISC
 ${licenceText}
")
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages and the unit name installed paths (the programs, the unit, the example), so they
# are made from their sources when the install runs, from the prefix in force then: "cmake --install
# --prefix DIR" and the package (installed under its own prefix) each get texts that name their
# files. The pages are compressed as Debian keeps them; man reads them so everywhere.
install(CODE "
  set(mervikSourceDir [[${PROJECT_SOURCE_DIR}]])
  set(mervikGeneratedDir [[${PROJECT_BINARY_DIR}/generated]])
  set(mervikBinDir [[${CMAKE_INSTALL_BINDIR}]])
  set(mervikManDir [[${CMAKE_INSTALL_MANDIR}]])
  set(mervikExampleDir [[${CMAKE_INSTALL_DOCDIR}/examples]])
  set(mervikUnitDir [[${MERVIK_SYSTEMD_USER_UNIT_DIR}]])
  set(mervikOs [[${PROJECT_NAME} ${PROJECT_VERSION}]])")
install(SCRIPT cmake/install_generated.cmake)

if(NOT MERVIK_PACKAGE)
  return()
endif()

# ---- Debian package: "cpack -G DEB" in the package preset's build directory ----------------------

if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  message(FATAL_ERROR "The package needs its maintainer: configure with "
    "-DCPACK_DEBIAN_PACKAGE_MAINTAINER=\"Name <address>\"")
endif()
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "CPACK_DEBIAN_PACKAGE_MAINTAINER is \"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\", "
    "not \"Name <address>\" with an address of a real mail domain")
endif()

set(mervikPackageRelease 1)
set(mervikPackageVersion "${PROJECT_VERSION}-${mervikPackageRelease}")
configure_file(dist/changelog.Debian.in "${PROJECT_BINARY_DIR}/changelog.Debian" @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9nf [[${PROJECT_BINARY_DIR}/changelog.Debian]] COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE
    FILES [[${PROJECT_BINARY_DIR}/changelog.Debian.gz]])")

install(FILES dist/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${mervikPackageRelease})
set(CPACK_PACKAGE_VENDOR "The mervik developers")
set(CPACK_PACKAGE_CONTACT "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep a line of uptime text current in text files")
set(CPACK_PACKAGE_DESCRIPTION
  "xmervik replaces the keyword UPTIMEMESSAGE in a text file, such as an email\n\
signature file, by a line telling how long the system has been running.\n\
mervik is a resident daemon that keeps such a line current in up to ten\n\
files, rewriting them every few seconds at idle priority; a systemd user\n\
unit runs it for one user. Both replace a file only by a complete copy, in\n\
one atomic step.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
