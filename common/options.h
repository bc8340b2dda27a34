// SPDX-License-Identifier: ISC
// The options both programs take as their first argument: "--help", "--version" and the daemon's
// "--check". What follows an option is ignored. A first argument that begins with "-" and names no
// option is a command-line error, so a file whose name begins with "-" is given as "./-name".
#pragma once

#include <cstdint>
#include <span>

enum class ProgramOption : std::uint8_t { None, Help, Version, Check, Unknown };

// The option the program's first argument names; None when there is no argument or it does not
// begin with "-".
ProgramOption FirstArgumentOption();

// Writes the program's name, a blank, the version of the build and a line end to standard output.
// False when the write failed.
[[nodiscard]] bool ShowVersion(std::span<const char> programName);
