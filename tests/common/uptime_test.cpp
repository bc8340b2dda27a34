// SPDX-License-Identifier: ISC
#include "common/uptime.h"

#include "common/formatter.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string Show(const UptimeParts& parts) {
    char text[64];
    std::snprintf(text, sizeof text, "%u days %02u:%02u:%02u.%03u", static_cast<unsigned>(parts.days),
                  static_cast<unsigned>(parts.hours), static_cast<unsigned>(parts.minutes),
                  static_cast<unsigned>(parts.seconds), static_cast<unsigned>(parts.milliseconds));
    return text;
}

constexpr std::uint64_t counterPeriod = std::uint64_t{1} << 32;

TEST(Uptime, SplitUptime) {
    struct Case { std::uint64_t msecs; const char* parts; };
    constexpr Case cases[] = {
        {0, "0 days 00:00:00.000"},
        {999, "0 days 00:00:00.999"},
        {1000, "0 days 00:00:01.000"},
        {86399999, "0 days 23:59:59.999"},
        {86400000, "1 days 00:00:00.000"},
        {counterPeriod - 1, "49 days 17:02:47.295"},
        {counterPeriod, "49 days 17:02:47.296"},
        {std::uint64_t{1} << 40, "12725 days 19:53:47.776"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msecs);
        EXPECT_EQ(Show(SplitUptime(c.msecs)), c.parts);
    }
}

// A reading smaller than the one before is a wrap of the 32-bit counter; an equal one is not, and
// the first reading never is.
TEST(Uptime, ReadUptimeCountsWraps) {
    struct Step { std::uint64_t msecs; std::uint32_t wraps; const char* parts; };
    constexpr std::uint16_t offsetInDays = 10;
    constexpr Step steps[] = {
        {counterPeriod - 1, 0, "59 days 17:02:47.295"},
        {counterPeriod - 1, 0, "59 days 17:02:47.295"},
        {5000, 1, "59 days 17:02:52.296"},
        {5000, 1, "59 days 17:02:52.296"},
        {6000, 1, "59 days 17:02:53.296"},
        {4000, 2, "109 days 10:05:38.592"},
    };
    UptimeClock clock;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.msecs);
        EXPECT_EQ(Show(ReadUptime(clock, step.msecs, offsetInDays)), step.parts);
        EXPECT_EQ(clock.wrapCount, step.wraps);
    }

    UptimeClock fresh;
    EXPECT_EQ(Show(ReadUptime(fresh, 0, 0)), "0 days 00:00:00.000");
    EXPECT_EQ(fresh.wrapCount, 0u);
}

std::string collectedByDefault;
void CollectByDefault(std::span<const char> text) {
    collectedByDefault.append(text.data(), text.size());
}

// Formats into a 256-byte message followed by guard bytes; returns the message's text.
std::string Format(const char* format, const UptimeParts& parts, bool* guardIntact = nullptr) {
    constexpr std::size_t capacity = 256;
    std::string buffer(capacity + 8, '#');
    std::copy_n("old text", 9, buffer.data());
    FormatUptimeMessage(std::span<const char>(format, std::strlen(format) + 1), parts,
                        std::span<char>(buffer.data(), capacity));
    if (guardIntact != nullptr) *guardIntact = buffer.substr(capacity) == std::string(8, '#');
    return buffer.substr(0, TextLength(std::span<const char>(buffer.data(), capacity)));
}

// The message is collected from the formatter through consoleOutput, which is put back afterwards
// and never called itself; the message holds the first 256 characters of what is formatted.
TEST(Uptime, FormatUptimeMessage) {
    zeroFill = true;
    ConsoleOutputProc saved = consoleOutput;
    consoleOutput = CollectByDefault;
    collectedByDefault.clear();

    UptimeParts parts;
    parts.days = 3;
    parts.hours = 4;
    parts.minutes = 7;
    parts.seconds = 9;
    parts.milliseconds = 12;
    struct Case { const char* format; std::string expected; };
    const Case cases[] = {
        {"This OS/2 system uptime is %u days %2u:%2u hours.", "This OS/2 system uptime is 3 days 04:07 hours."},
        {"%u|%u|%u|%u|%u", "3|4|7|9|12"},
        {"", ""},
        {"%255u", std::string(254, '0') + "3"},
        {"%256u", std::string(255, '0') + "3"},
        {"%999u", std::string(256, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        bool guardIntact = false;
        EXPECT_EQ(Format(c.format, parts, &guardIntact), c.expected);
        EXPECT_TRUE(guardIntact);
        EXPECT_EQ(consoleOutput, &CollectByDefault);
    }
    EXPECT_EQ(collectedByDefault, "");
    consoleOutput = saved;
}

// A message that holds a Ctrl-Z is not to be written; a %c makes one only for the value 26. A zero
// byte ends the message: what the format makes behind it, a Ctrl-Z too, is not part of it.
TEST(Uptime, MessageWithACtrlZIsNotToBeWritten) {
    struct Case { const char* format; std::uint16_t minutes; bool writable; std::string message; };
    const Case cases[] = {
        {"up %u days", 26, true, "up 0 days"}, {"x\\26y", 0, false, "x\x1Ay"},
        {"%u %u %c", 26, false, "0 0 \x1A"}, {"%u %u %c", 25, true, "0 0 \x19"}, {"%u %u %c", 0, true, "0 0 "},
        {"x\\0y", 0, true, "x"}, {"x\\256y", 0, true, "x"}, {"x\\0", 0, true, "x"}, {"x\\0\\26", 0, true, "x"},
        {"x\\26\\0", 0, false, "x\x1A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        UptimeParts parts;
        parts.minutes = c.minutes;
        char message[256];
        EXPECT_EQ(FormatUptimeMessage(std::span<const char>(c.format, std::strlen(c.format) + 1), parts, message), c.writable);
        EXPECT_EQ(std::string(message), c.message);
    }
}

// What --check tells of a format: where it can make a Ctrl-Z (hours, never above 23, cannot), and
// whether a zero byte ends the message; nothing behind that zero counts.
TEST(Uptime, FormatStops) {
    struct Case { const char* format; bool mayMakeCtrlZ; bool endsAtZero; };
    constexpr Case cases[] = {
        {"up %u days %2u:%2u", false, false}, {"%c", true, false}, {"x %-3c", true, false}, {"%s", true, false},
        {"%u %c", false, false}, {"%u %s", false, false}, {"%u %u %c", true, false}, {"%u%u%u%u%c", true, false},
        {"%u%u%u%u%u%c", false, false}, {"%%%c", false, false}, {"\\%%c", true, false},
        {"\\26", true, false}, {"\\026", true, false}, {"\\282", true, false}, {"\\27", false, false},
        {"\\t\\n", false, false}, {"plain \x1A", true, false}, {"\\\x1A", true, false}, {"%", false, false},
        {"\\", false, false}, {"a\\0b", false, true}, {"\\256", false, true}, {"\\768", false, true},
        {"a\\0%c\\26", false, true}, {"%c\\0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const FormatStops stops = FindUptimeFormatStops(std::span<const char>(c.format, std::strlen(c.format) + 1));
        EXPECT_EQ(stops.mayMakeCtrlZ, c.mayMakeCtrlZ);
        EXPECT_EQ(stops.endsAtZero, c.endsAtZero);
    }
}
}  // namespace
