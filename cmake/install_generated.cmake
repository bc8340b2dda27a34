# SPDX-License-Identifier: ISC
# Runs at install time (install.cmake sets the mervik* variables): makes the systemd user units and
# the manual pages from their sources with the installed paths, and installs them.
# A per-user install ("--prefix ~/.local") puts the unit where the user's own systemd looks for
# units, $XDG_DATA_HOME/systemd/user (~/.local/share/systemd/user): it never looks in
# ~/.local/lib/systemd/user.
string(REGEX REPLACE "/+$" "" mervikPrefix "${CMAKE_INSTALL_PREFIX}")
if(mervikUnitDir STREQUAL "lib/systemd/user" AND DEFINED ENV{HOME} AND mervikPrefix STREQUAL "$ENV{HOME}/.local")
  set(mervikUnitDir "share/systemd/user")
endif()
foreach(dir mervikBinDir mervikManDir mervikExampleDir mervikUnitDir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${mervikGeneratedDir}")
# mervik(1)'s table of the names it is started under: its first column is as wide as the longer of
# the installed program's path and the unit's name, so that under groff the second column lines up.
set(mervikStartedAsWidth "~/.config/mervik/mervik")
string(LENGTH "${mervikStartedAsWidth}" unitNameLength)
string(LENGTH "${mervikBinDir}/mervik" programPathLength)
if(programPathLength GREATER unitNameLength)
  set(mervikStartedAsWidth "${mervikBinDir}/mervik")
endif()

# The daemon's unit and the once-a-cycle alternative, a service that its timer starts.
foreach(unit mervik.service mervik-once.service)
  configure_file("${mervikSourceDir}/dist/${unit}.in" "${mervikGeneratedDir}/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${mervikUnitDir}" TYPE FILE FILES
  "${mervikGeneratedDir}/mervik.service" "${mervikGeneratedDir}/mervik-once.service" "${mervikSourceDir}/dist/mervik-once.timer")

foreach(page xmervik.1 mervik.1 mervik.CFG.5 mervik-rewrite.7)
  string(REGEX REPLACE "^.*\\." "" section "${page}")
  configure_file("${mervikSourceDir}/man/${page}" "${mervikGeneratedDir}/${page}" @ONLY)
  # -n: no name or time stamp in the compressed file, so that the same source gives the same bytes.
  execute_process(COMMAND gzip -9nf "${mervikGeneratedDir}/${page}" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "${mervikManDir}/man${section}" TYPE FILE FILES "${mervikGeneratedDir}/${page}.gz")
endforeach()
