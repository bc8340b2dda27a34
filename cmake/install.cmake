# SPDX-License-Identifier: ISC
# Installation: the two programs, their manual pages, the licence, an example configuration and the
# systemd user unit. dist/install-manifest.txt lists what is installed; the Debian package (debian/)
# installs the same tree under /usr.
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
  set(mervikOs [[${PROJECT_NAME} ${PROJECT_VERSION}]])
  set(mervikPagesDate [[${MERVIK_PAGES_DATE}]])")
install(SCRIPT cmake/install_generated.cmake)
