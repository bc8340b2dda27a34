// SPDX-License-Identifier: ISC
// The programs' messages on standard error, one line each in the form of the system's tools
// ("xmervik: sig.txt: left as it was: not writable"), built in a fixed buffer and written whole.
// Normal operation writes none. Names are shown with every byte that a terminal would act on or
// hide written as \xHH, so a message is always one line that says which file it means.
#pragma once

#include "common/reason.h"
#include "platform/confine.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t messageLineCapacity = 2048;

// One line under construction; what does not fit is cut (a line end always fits).
struct MessageLine {
    char text[messageLineCapacity];
    std::size_t length = 0;
};

// The text up to its terminator or the span's end.
void Append(MessageLine& line, std::span<const char> text);
void Append(MessageLine& line, const char* text);
// The text with what is not printable as \xHH: C0 controls, DEL, C1 controls (as lone bytes and
// as UTF-8), bytes that are not UTF-8 and the marks that turn the direction of the text
// (U+202A-U+202E, U+2066-U+2069). Printable UTF-8 stays as it is.
void AppendShown(MessageLine& line, std::span<const char> text);
// The number in decimal digits.
void AppendNumber(MessageLine& line, std::uint32_t value);

// Adds the line end and writes the line to standard error; false when it could not be written.
bool SayLine(MessageLine& line);

// The same for a process that must not wait for its reader (the running daemon): where standard
// error would not take the line at once, the line is dropped.
bool SayLineWithoutWaiting(MessageLine& line);

// The text of a failure: the wording of the system error behind it where that says more than the
// step (a full disk, an input/output error, a read-only file system), else the reason's own text.
const char* FailureText(LeftAlone why, int error);

// The system's words for an error code, as the messages give them: lower case, a full disk as
// "disk full" ("input/output error", "out of memory", "permission denied").
void AppendErrorWords(MessageLine& line, int error);

// "PROGRAM: NAME: left as it was: REASON".
void SayLeftAsItWas(const char* program, std::span<const char> name, LeftAlone why, int error);

// The part of the confinement that could not be set up and the system's reason ("files not
// confined: Invalid argument"); nothing when every part the system offers holds.
void AppendConfinementShortfall(MessageLine& line, const Confinement& held);

// "PROGRAM: the confinement could not be set up: PART: REASON", only where a part failed: the
// program goes on with what holds, and says so at every start.
void SayConfinementShortfall(const char* program, const Confinement& held);

// "PROGRAM: REASON" and "Try 'PROGRAM --help' for more information.", then the tone and exit code 2.
[[noreturn]] void CommandLineError(const char* program, const MessageLine& reason);
