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

// Whether the format can make a Ctrl-Z or a zero byte, which a line file would not keep: a %c or
// %s conversion (its value's bytes), an escape whose code has 0 or 26 as its low 8 bits (\0, \26,
// \256), or a Ctrl-Z of its own.
[[nodiscard]] bool FormatMayMakeStop(std::span<const char> format);

// The engine: fills the work buffer from the format text and the argument list (any number of entries).
void formatText(std::span<char> work, std::span<const char> format, std::span<const FormatArgument> arguments);

// Formats with exactly five entries into a fresh 512-character work buffer and calls consoleOutput once.
void formatMessage(std::span<const char> format, const FormatArgument& first, const FormatArgument& second,
                   const FormatArgument& third, const FormatArgument& fourth, const FormatArgument& fifth);
