// SPDX-License-Identifier: ISC
// The message formatter: turns a user's format text and a list of argument entries into one piece
// of text (at most 512 characters), handed in one call to the program's current consoleOutput.
// The format language: "%[-][width][.precision]letter" conversions and backslash escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// One argument entry: the value's size in bytes and the address of its first byte (little-endian
// integers, IEEE singles and doubles). The formatter only reads the value.
struct FormatArgument {
    std::uint16_t size;
    const void* value;
};

inline constexpr std::size_t formatBufferCapacity = 512;

// Right-aligned fields are filled with "0" instead of blanks while this is on. Off at program start.
extern bool zeroFill;

// The program's replaceable text output: receives a character array with its capacity and takes the
// characters before the first zero byte, or all of them. The default writes to standard output.
using ConsoleOutputProc = void (*)(std::span<const char> text);
extern ConsoleOutputProc consoleOutput;

// What a format can make that stops a text: a Ctrl-Z, at which a later read of the file would
// stop (a %c or %s conversion, which shows its value's bytes, of an entry that can hold 26 or more;
// an escape whose code has 26 as its low 8 bits, such as \26; a Ctrl-Z of its own), and a zero
// byte, which ends the message where it stands (an escape whose code has 0 as its low 8 bits: \0,
// \256). Nothing after the first zero byte counts. largest holds the largest value each entry can
// have, in the order the conversions take them.
struct FormatStops {
    bool mayMakeCtrlZ = false;
    bool endsAtZero = false;
};
[[nodiscard]] FormatStops FindFormatStops(std::span<const char> format, std::span<const std::uint32_t> largest);

// The engine: fills the work buffer from the format text and the argument list (any number of entries).
void formatText(std::span<char> work, std::span<const char> format, std::span<const FormatArgument> arguments);

// Formats with exactly five entries into a fresh 512-character work buffer and calls consoleOutput once.
void formatMessage(std::span<const char> format, const FormatArgument& first, const FormatArgument& second,
                   const FormatArgument& third, const FormatArgument& fourth, const FormatArgument& fifth);
