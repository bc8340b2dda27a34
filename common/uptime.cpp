// SPDX-License-Identifier: ISC
#include "common/uptime.h"

#include "common/formatter.h"
#include "common/text.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint64_t msecsPerSecond = 1000;
constexpr std::uint32_t secondsPerMinute = 60;
constexpr std::uint32_t minutesPerHour = 60;
constexpr std::uint32_t hoursPerDay = 24;
// 2^32 ms is 49 days 17:02:47.296. The constant is 64 bits wide so that its product with the
// 32-bit wrapCount does not overflow.
constexpr std::uint64_t counterPeriod = std::uint64_t{1} << 32;

constexpr char ctrlZ = 0x1A;

// The message that AppendToMessage fills during the one formatMessage call, and whether it may be written.
std::span<char> collectingMessage;
bool collectedWritable = true;

// The message is the text before the formatter's first zero byte, cut to the message's capacity: a
// zero byte the format makes ends it there. Only a Ctrl-Z among the bytes kept keeps it from
// being written.
void AppendToMessage(std::span<const char> text) {
    AppendText(collectingMessage, text);
    const std::span<const char> kept = text.first(std::min(TextLength(text), collectingMessage.size()));
    collectedWritable = std::find(kept.begin(), kept.end(), ctrlZ) == kept.end();
}

}  // namespace

// For example, 90061001 ms leaves 1 ms and 90061 s, then 1 s and 1501 min, 1 min and 25 h, 1 h and
// 1 day.
UptimeParts SplitUptime(std::uint64_t msecs) {
    UptimeParts parts;
    parts.milliseconds = static_cast<std::uint16_t>(msecs % msecsPerSecond);
    std::uint64_t rest = msecs / msecsPerSecond;
    parts.seconds = static_cast<std::uint16_t>(rest % secondsPerMinute);
    rest /= secondsPerMinute;
    parts.minutes = static_cast<std::uint16_t>(rest % minutesPerHour);
    rest /= minutesPerHour;
    parts.hours = static_cast<std::uint16_t>(rest % hoursPerDay);
    parts.days = static_cast<std::uint32_t>(rest / hoursPerDay);
    return parts;
}

UptimeParts ReadUptime(UptimeClock& clock, std::uint64_t msecs, std::uint16_t offsetInDays) {
    // Equal readings are no wrap, nor is a new clock's first. After 4294967000 a reading of 500
    // counts one, for a total of 4294967796 ms. Readings must come less than a counter period
    // apart, or a wrap can pass unseen.
    if (msecs < clock.lastMsecs) ++clock.wrapCount;
    clock.lastMsecs = msecs;
    UptimeParts parts = SplitUptime(clock.wrapCount * counterPeriod + msecs);
    parts.days += offsetInDays;
    return parts;
}

bool FormatUptimeMessage(std::span<const char> format, const UptimeParts& parts, std::span<char> message) {
    collectedWritable = true;
    ConsoleOutputProc saved = consoleOutput;
    consoleOutput = AppendToMessage;
    collectingMessage = message;
    CopyText(message, WithTerminator(""));
    // Each argument carries its size because days has 32 bits and the others 16.
    formatMessage(format, FormatArgument{sizeof parts.days, &parts.days},
                  FormatArgument{sizeof parts.hours, &parts.hours},
                  FormatArgument{sizeof parts.minutes, &parts.minutes},
                  FormatArgument{sizeof parts.seconds, &parts.seconds},
                  FormatArgument{sizeof parts.milliseconds, &parts.milliseconds});
    // The span refers to the caller's buffer, which may be gone after the return.
    collectingMessage = {};
    consoleOutput = saved;
    return collectedWritable;
}

FormatStops FindUptimeFormatStops(std::span<const char> format) {
    constexpr std::uint32_t largestDays = 0xFFFFFFFF;
    constexpr std::array<std::uint32_t, 5> largest{largestDays, hoursPerDay - 1, minutesPerHour - 1,
                                                   secondsPerMinute - 1, msecsPerSecond - 1};
    return FindFormatStops(format, largest);
}
