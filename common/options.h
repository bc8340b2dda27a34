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

// Answers --help (the usage text) and --version (the program's name, a blank and the version of
// the build) on standard output and ends the run: exit code 0, or 2 when standard output cannot
// take the text. Returns for any other option.
void AnswerHelpOrVersion(ProgramOption option, std::span<const char> usage, std::span<const char> programName);
