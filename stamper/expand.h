// SPDX-License-Identifier: ISC
// The stamper's work: the message format from the environment, and the expansion of one file, in
// which the first occurrence of the keyword "UPTIMEMESSAGE" in each line, found without regard to
// letter case, gives way to the uptime message.
#pragma once

#include "common/rewrite.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr char formatVariable[] = "XMERVIK";

// The built-in format, which names the running system: "This Linux system uptime is %u days
// %2u:%2u hours." for the system name "Linux". A "%" or a backslash in the name stands for itself.
void BuiltInFormat(std::span<char> messageFormat, std::span<const char> systemName);

// Fills messageFormat with the variable's value (nullptr: not set, the built-in format with the
// system's name), cut to the buffer's capacity less one, with the blanks at its end removed.
void ReadMessageFormat(std::span<char> messageFormat, const char* variableValue, std::span<const char> systemName);

// Position of the first occurrence of the keyword, in any letter case, among the text's bytes (a
// zero byte is one like any other), or NotFound; also NotFound for a match that starts at 65535
// or later, which has no position.
std::uint16_t FindKeyword(std::span<const char> text);

// Puts the message in place of the keyword at the position. False, with the line unchanged, when
// the result would fill the line's capacity or more: a line read into it whole has at most its
// capacity less one characters, so a longer one would be cut, and one of the whole capacity refused
// by every later run.
[[nodiscard]] bool ReplaceKeyword(std::span<char> line, std::size_t position, std::span<const char> message);

// Rewrites the file with the uptime message in place of the keyword in every line that holds it;
// the uptime is the millisecond reading. A name that denotes no file becomes an empty file. The
// file is left as it was when it cannot be rewritten whole, after waiting a few seconds at most
// for another rewrite of it, and after a few tries when it changes while it is copied. Returns
// the rewrite's first failure: why it was left and the error code (why None when it was rewritten).
RewriteFailure ExpandFile(std::span<const char> fileName, std::span<const char> messageFormat, std::uint64_t msecs);
// The same through the caller's rewrite, in the pieces it sets.
RewriteFailure ExpandFile(Rewrite& rewrite, std::span<const char> fileName, std::span<const char> messageFormat,
                          std::uint64_t msecs);
