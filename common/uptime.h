// SPDX-License-Identifier: ISC
// The uptime: a count of milliseconds broken into days, hours, minutes, seconds and milliseconds,
// the clock that carries a 32-bit counter past its wrap-around, and the uptime message formatted
// from a user's format text.
#pragma once

#include "common/formatter.h"

#include <cstdint>
#include <span>

struct UptimeParts {
    std::uint16_t milliseconds = 0;  // 0..999
    std::uint16_t seconds = 0;       // 0..59
    std::uint16_t minutes = 0;       // 0..59
    std::uint16_t hours = 0;         // 0..23
    std::uint32_t days = 0;
};

// Remainders and quotients by 1000, 60, 60 and 24 in turn; the last quotient is the day count.
UptimeParts SplitUptime(std::uint64_t msecs);

// Counts the wraps of the millisecond counter: a reading smaller than the one before is a wrap.
// A counter that never wraps (64 bits wide) leaves wrapCount at 0.
struct UptimeClock {
    std::uint64_t lastMsecs = 0;
    std::uint32_t wrapCount = 0;
};

// Advances the clock by one counter reading and breaks the total (wrapCount * 2^32 + reading) into
// parts, with offsetInDays added to the days.
UptimeParts ReadUptime(UptimeClock& clock, std::uint64_t msecs, std::uint16_t offsetInDays);

// Formats the uptime with the format text (entries days, hours, minutes, seconds, milliseconds)
// into message: its first characters, cut at its capacity. consoleOutput is replaced by a collector
// for the one call and put back afterwards. A zero byte that the format makes ends the message
// there. False when the message is not to be written: it holds a Ctrl-Z, at which a later read of
// the file would stop (a file with one at a line's start is refused by every later rewrite).
bool FormatUptimeMessage(std::span<const char> format, const UptimeParts& parts, std::span<char> message);

// What the format can make that stops a text (formatter.h's FindFormatStops) with the uptime's
// entries: the hours, never above 23, cannot make a Ctrl-Z.
[[nodiscard]] FormatStops FindUptimeFormatStops(std::span<const char> format);
