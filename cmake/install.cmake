# Installation and packaging: the two programs, their manual pages, an example configuration, the
# systemd user unit, and a Debian package that holds exactly the installed tree.
include(GNUInstallDirs)

# Directories made by the install get the same modes whatever the umask, as in the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(MERVIK_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
  "Directory of the systemd user unit, relative to the installation prefix")

foreach(program xmervik mervik)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES man/xmervik.1 man/mervik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/mervik.CFG.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES dist/mervik.CFG.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME mervik.CFG)

# The unit starts the daemon by the full path of the installed program. It is made from its template
# when the install runs, from the prefix in force then, so "cmake --install --prefix DIR" and the
# package (which installs under its own prefix) each get a unit that names their program.
if(TARGET mervik)
  install(CODE "
    set(mervikUnitTemplate [[${PROJECT_SOURCE_DIR}/dist/mervik.service.in]])
    set(mervikUnitFile [[${PROJECT_BINARY_DIR}/mervik.service]])
    set(mervikBinDir [[${CMAKE_INSTALL_BINDIR}]])
    set(mervikUnitDir [[${MERVIK_SYSTEMD_USER_UNIT_DIR}]])")
  install(CODE [[
    if(NOT IS_ABSOLUTE "${mervikBinDir}")
      set(mervikBinDir "${CMAKE_INSTALL_PREFIX}/${mervikBinDir}")
    endif()
    if(NOT IS_ABSOLUTE "${mervikUnitDir}")
      set(mervikUnitDir "${CMAKE_INSTALL_PREFIX}/${mervikUnitDir}")
    endif()
    configure_file("${mervikUnitTemplate}" "${mervikUnitFile}" @ONLY)
    file(INSTALL DESTINATION "${mervikUnitDir}" TYPE FILE FILES "${mervikUnitFile}")
  ]])
endif()

# Debian package: "cpack -G DEB" in the build directory. It installs under the same prefix as
# "cmake --install", so its file list is the install tree. Its dependencies are computed from the
# programs by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mervik developers")
set(CPACK_PACKAGE_CONTACT "mervik developers <mervik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "xmervik replaces the keyword UPTIMEMESSAGE in a text file, such as an email\n\
signature file, by a line telling how long the system has been running.\n\
mervik is a resident daemon that keeps such a line current in up to ten\n\
files, rewriting them every few seconds at idle priority. Both replace a\n\
file only by a complete copy, in one atomic step.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
