# SPDX-License-Identifier: ISC
# The version of the Debian package, the first entry of debian/changelog, is the project's version
# with a Debian revision, so the package never tells another version than the programs do.
# Usage: cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z -P package_version.cmake
file(STRINGS "${CHANGELOG}" entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^mervik \\(([^()]+)-[^()-]+\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not begin with an entry of mervik VERSION-REVISION: ${entry}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog's last entry is of version ${CMAKE_MATCH_1}, the project's is ${VERSION}")
endif()
