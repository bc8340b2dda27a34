// SPDX-License-Identifier: ISC
// The daemon's check of its configuration ("mervik --check"): the configuration is read exactly as
// the start-up reads it, and standard output gets what a user needs to put it right, in the form
// compilers use ("FILE:LINE: reason: the line"), or, for a valid configuration, the values read and
// what a cycle would do with each file. Nothing on disk changes; no lock is taken, nothing waits.
// A valid configuration's check confines itself beneath the targets' directories as the daemon
// does, before it tries the first target.
#pragma once

#include "daemon/config.h"

#include <span>

// Writes the report for the configuration that belongs to the program name and returns the exit
// code: 0 every file would be rewritten, 1 some file would be left as it is, 2 the configuration
// (or the program name) is wrong, or the report could not be written.
// A valid configuration that surely does not do what is meant (a message line without the marker,
// which every cycle adds again; names beyond the tenth) gets a warning line and exit code 1, and
// so does a confinement that could not be set up.
[[nodiscard]] int CheckDaemonConfig(std::span<const char> programName, bool programNameTooLong);

// The same for the configuration file of the name itself ("mervik --check CONFIG").
[[nodiscard]] int CheckConfigFile(std::span<const char> configName);

// The daemon's message for a configuration it refuses, on standard error: the line the check
// shows, behind the program's name ("mervik: FILE:LINE: reason: line").
void SayConfigDefect(const ConfigReport& report);
