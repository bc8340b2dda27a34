// SPDX-License-Identifier: ISC
// The options both programs take as their first argument: "--help" ("-h"), "--version" ("-V") and
// the daemon's "--check" and "--once". A long option is named in full: an abbreviation is refused,
// so that no later option can change what a command line means. A first argument that begins with
// "-" and names no option is a command-line error, so a file whose name begins with "-" is given
// as "./-name".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class ProgramOption : std::uint8_t { None, Help, Version, Check, Once, Unknown };

// The option the program's first argument names; None when there is no argument or it does not
// begin with "-".
ProgramOption FirstArgumentOption();

// Answers --help (the usage text) and --version (the program's name and the version of the build,
// the copyright and the licence, one line each) on standard output and ends the run: exit code 0,
// or 2 when standard output cannot take the text. Returns for any other option.
void AnswerHelpOrVersion(ProgramOption option, std::span<const char> usage, std::span<const char> programName);

// Refuses the first argument as an option the program does not take: "unrecognized option
// '--versio'" for a long one, "unknown option -- x" for a short one, on standard error, then the
// tone and exit code 2.
[[noreturn]] void RefuseOption(const char* program);

// Refuses the argument as one too many ("extra operand 'NAME'"), then the tone and exit code 2.
[[noreturn]] void RefuseExtraOperand(const char* program, std::size_t n);

// Refuses a file name given on the command line that is longer than 128 characters, then the
// tone and exit code 2: cut short, it would denote another file.
[[noreturn]] void RefuseLongName(const char* program);
