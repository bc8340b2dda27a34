// SPDX-License-Identifier: ISC
// The message formatter: the format language character by character, the field texts of every
// conversion, the 512-character cut and the hand-over to consoleOutput.
#include "common/formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Taken before any test runs: the settings a program starts with.
const bool zeroFillAtStart = zeroFill;
// Holds the starting function itself, so a test can call it directly whatever consoleOutput has
// been set to by then.
const ConsoleOutputProc consoleOutputAtStart = consoleOutput;

// Without a zero byte std::find returns the end, so a completely filled buffer counts with its
// whole size; the tests of full buffers depend on this.
std::size_t TextLength(std::span<const char> text) {
    return static_cast<std::size_t>(std::find(text.begin(), text.end(), '\0') - text.begin());
}

// An argument value as the programs hand it over: its little-endian bytes and its size.
struct Entry {
    std::array<unsigned char, 8> bytes{};
    // Set apart from the bytes on purpose: a case may claim a size that the conversion refuses, or
    // 0.
    std::uint16_t size = 0;
    // The result points into this entry's bytes, so the entry must outlive the formatting call.
    FormatArgument Argument() const { return {size, bytes.data()}; }
};

// Stores all eight bytes, lowest first, whatever the size says. The value 0x12345678 with size 2
// leaves 78 56 34 12 in front, and a reader that keeps to two bytes sees 0x5678, which is 22136; a
// reader that goes too far gives a different number.
Entry MakeEntry(std::uint64_t value, std::uint16_t size) {
    Entry entry;
    entry.size = size;
    for (unsigned char& byte : entry.bytes) {
        byte = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return entry;
}

constexpr std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }
// Goes through 32 bits, so that a single's pattern lies in the low four bytes, the ones an entry
// of size 4 hands over.
constexpr std::uint64_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The format goes into an array of exactly its length (no terminator), so reading past it is caught by
// the address sanitizer. Returns the work buffer's text: up to the first zero byte, or all of it.
std::string Format(std::string_view format, std::span<const FormatArgument> arguments,
                   std::size_t capacity = formatBufferCapacity) {
    const std::vector<char> formatChars(format.begin(), format.end());
    // The filler makes a missing terminator visible: the result would then run on into "Z"
    // characters.
    std::vector<char> work(capacity, 'Z');
    formatText(work, formatChars, arguments);
    return std::string(work.data(), TextLength(work));
}

std::string FormatOne(std::string_view format, const Entry& entry) {
    const FormatArgument argument = entry.Argument();
    return Format(format, std::span<const FormatArgument>(&argument, 1));
}

// What consoleOutput received during formatMessage.
struct Collected {
    // Tells one call with an empty text from no call at all.
    int calls = 0;
    // The size of the span handed over, which is the whole work buffer and not the length of its
    // text.
    std::size_t capacity = 0;
    std::string text;
};
// The output function receives nothing but the text, so its findings reach the test through this
// variable.
Collected collected;

void Collect(std::span<const char> text) {
    ++collected.calls;
    collected.capacity = text.size();
    // Copies the text, so that the result does not depend on the formatter's buffer after the
    // call.
    collected.text.assign(text.data(), TextLength(text));
}

struct Uptime {
    // The field widths matter, because sizeof turns them into entry sizes: four bytes for the
    // days, two for each of the others.
    std::uint32_t days;
    std::uint16_t hours, minutes, seconds, milliseconds;
};

// Formats the uptime as both programs do: five entries, a collector installed around the call.
Collected FormatUptime(std::string_view format, const Uptime& uptime) {
    const std::vector<char> formatChars(format.begin(), format.end());
    // Cleared first, so that a second call within one test starts counting from zero again.
    collected = {};
    // Stays installed after the return; the fixture's TearDown puts the earlier function back.
    consoleOutput = Collect;
    formatMessage(formatChars, {sizeof uptime.days, &uptime.days}, {sizeof uptime.hours, &uptime.hours},
                  {sizeof uptime.minutes, &uptime.minutes}, {sizeof uptime.seconds, &uptime.seconds},
                  {sizeof uptime.milliseconds, &uptime.milliseconds});
    return collected;
}

// The programs format with zeroFill on; each test leaves the settings as it found them.
class Formatter : public ::testing::Test {
protected:
    void SetUp() override { zeroFill = true; }
    void TearDown() override {
        zeroFill = savedZeroFill;
        consoleOutput = savedOutput;
    }

private:
    // Both initializers run when the fixture object is built, which is before SetUp changes
    // zeroFill; GoogleTest builds a new object for each test.
    bool savedZeroFill = zeroFill;
    ConsoleOutputProc savedOutput = consoleOutput;
};

// One conversion over one entry of the given size.
struct OneEntryCase {
    const char* format;
    std::uint16_t size;
    std::uint64_t value;
    const char* expected;
};

// Formats with whatever zeroFill the calling test has set. The trace names the format, size and
// value, since the expected text alone would not identify a failing row.
void ExpectOneEntryCases(std::span<const OneEntryCase> cases) {
    for (const OneEntryCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(c.size) + " value " +
                     std::to_string(c.value));
        EXPECT_EQ(FormatOne(c.format, MakeEntry(c.value, c.size)), c.expected);
    }
}

// Looks at the copies taken at start, because SetUp has already switched zeroFill on by the time
// this body runs.
TEST_F(Formatter, SettingsAtProgramStart) {
    EXPECT_FALSE(zeroFillAtStart);
    EXPECT_NE(consoleOutputAtStart, nullptr);
}

// The output function has to find the end of the text itself: the first array ends at its zero
// byte, so "cd" must not appear, and the second has no zero byte and ends at its capacity.
TEST_F(Formatter, DefaultOutputWritesTheTextToStandardOutput) {
    std::string full(formatBufferCapacity, 'x');
    constexpr char withZero[] = {'a', 'b', '\0', 'c', 'd'};
    testing::internal::CaptureStdout();
    consoleOutputAtStart(std::span<const char>(withZero));
    consoleOutputAtStart(std::span<const char>(full.data(), full.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab" + full);
}

TEST_F(Formatter, BuiltInUptimeMessage) {
    constexpr std::string_view builtIn = "This OS/2 system uptime is %u days %2u:%2u hours.";
    // One-digit hours and minutes make the fill of "%2u" visible, as "04:07" or " 4: 7". The last
    // two entries stay unused, which is allowed.
    const Uptime uptime{3, 4, 7, 0, 0};
    Collected result = FormatUptime(builtIn, uptime);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.capacity, formatBufferCapacity);
    EXPECT_EQ(result.text, "This OS/2 system uptime is 3 days 04:07 hours.");
    zeroFill = false;
    EXPECT_EQ(FormatUptime(builtIn, uptime).text, "This OS/2 system uptime is 3 days  4: 7 hours.");
}

TEST_F(Formatter, EmptyFormatStillCallsTheOutputOnce) {
    Collected result = FormatUptime("", Uptime{1, 2, 3, 4, 5});
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.text, "");
}

// In the second format "%%" uses up the days and gives "%", "%x" the hours and gives "X", "%d" the
// minutes and gives nothing; the two "%u" then print 58 and 999. What follows finds no entry, so
// only the two bars remain.
TEST_F(Formatter, EntriesAreConsumedInOrderAndMissingOnesProduceNothing) {
    // The days exceed the signed 32-bit range, so reading them as signed would print a negative
    // number.
    const Uptime uptime{4000000000u, 23, 59, 58, 999};
    EXPECT_EQ(FormatUptime("%u %u %u %u %u %u|", uptime).text, "4000000000 23 59 58 999 |");
    // Every letter consumes an entry; with all five used, "%%" and a wide field leave no trace.
    EXPECT_EQ(FormatUptime("%%%x%d%u%u%%%9u|%-5s|", uptime).text, "%X58999||");
    // With no entries at all, each conversion vanishes together with its width and precision, and
    // only the plain letters a, b, c and d are left.
    EXPECT_EQ(Format("a%5ub%%c%-3.2rd", {}), "abcd");
}

TEST_F(Formatter, Integers) {
    // The sign comes from the top bit of the entry's own size: 0x80 is -128 in one byte, and 65535
    // is -1 in two. "%p" prints the high and the low 16 bits in hexadecimal without leading zeros,
    // so 0x2F3A0020 becomes "2F3A:20". Conversion letters work in either case.
    constexpr OneEntryCase cases[] = {
        {"%u", 4, 4294967295u, "4294967295"}, {"%i", 4, 4294967295u, "-1"},  {"%h", 4, 4294967295u, "FFFFFFFF"},
        {"%i", 2, 65535, "-1"},               {"%u", 2, 65535, "65535"},     {"%I", 1, 0x80, "-128"},
        {"%u", 1, 0xFF, "255"},               {"%i", 1, 0x7F, "127"},        {"%i", 4, 0x80000000u, "-2147483648"},
        {"%u", 4, 0, "0"},                    {"%h", 2, 0, "0"},             {"%H", 4, 0xABCDEF, "ABCDEF"},
        {"%i", 2, 0x8000, "-32768"},          {"%u", 2, 0x12345678, "22136"},  // only the entry's own bytes
        {"%p", 4, 0x2F3A0020, "2F3A:20"},     {"%P", 4, 0, "0:0"},           {"%p", 4, 0xFFFFFFFF, "FFFF:FFFF"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, UnacceptedSizesGiveQuestionMarks) {
    constexpr OneEntryCase cases[] = {
        {"%u", 3, 7, "????"},  {"%u", 8, 7, "????"}, {"%h", 0, 0, "????"}, {"%i", 8, 7, "????"},
        {"%r", 2, 7, "????"},  {"%r", 1, 7, "????"}, {"%p", 2, 7, "????"}, {"%p", 8, 7, "????"},
        {"%6r", 2, 7, "00????"}, {"%-6u", 3, 7, "????  "}, {"%2u", 3, 7, "????"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, CharactersTruthAndD) {
    // Unlike the integers, "%b" with a size other than 1 gives an empty field, not question marks,
    // and a width still fills it. "%c" takes the first byte, which for 0x4142 is 0x42, "B". A zero
    // character and an empty field look alike here, since the helper's result ends at the first
    // zero byte.
    constexpr OneEntryCase cases[] = {
        {"%b", 1, 0, "FALSE"}, {"%B", 1, 7, "TRUE"},  {"%6b", 1, 1, "00TRUE"}, {"%-6b|", 1, 0, "FALSE |"},
        {"%b|", 2, 1, "|"},    {"%5b", 4, 1, "00000"}, {"%b", 0, 0, ""},
        {"%C", 4, 65, "A"},    {"%c", 1, 0, ""},      {"%3c", 0, 0, "000"},  {"%c", 2, 0x4142, "B"},
        {"%s", 4, 65, "A"},    {"%s", 0, 65, ""},     {"%-4s|", 4, 0x434241, "ABC |"}, {"%s", 2, 0x434241, "AB"},
        {"%d", 4, 7, ""},      {"%5d", 4, 7, "00000"}, {"%-2D|", 0, 0, "  |"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, StringReadsAtMostItsSizeAndAtMostTheFieldCapacity) {
    // Exact-size heap arrays without a zero byte: any read beyond them is an address sanitizer failure.
    const std::vector<char> word{'h', 'e', 'l', 'l', 'o'};
    const FormatArgument whole{static_cast<std::uint16_t>(word.size()), word.data()};
    // Shares the storage of the whole word, so only the size can stop the reading after "hel".
    const FormatArgument part{3, word.data()};
    const FormatArgument arguments[] = {whole, part};
    EXPECT_EQ(Format("%s|%s", arguments), "hello|hel");

    const std::vector<char> longText(600, 'y');
    const FormatArgument longArgument{static_cast<std::uint16_t>(longText.size()), longText.data()};
    EXPECT_EQ(Format("%s", std::span<const FormatArgument>(&longArgument, 1)), std::string(512, 'y'));
}

TEST_F(Formatter, WidthAlignmentAndFill) {
    // Left alignment fills with blanks even while zeroFill is on. A letter that is no conversion
    // is printed in upper case behind an empty field of the given width: "%5x" gives five zeros
    // and then "X", six characters in all. In "%-u%u" the first conversion uses the only entry, so
    // the second prints nothing.
    constexpr OneEntryCase cases[] = {
        {"%5u|", 2, 42, "00042|"}, {"%-5u|", 2, 42, "42   |"}, {"%1u", 2, 123, "123"},  {"%2u", 2, 123, "123"},
        {"%-05u|", 2, 42, "42   |"},  // after "-" a leading zero is a width digit, not a flag
        {"%5-u", 2, 42, "00000-u"},   // "-" elsewhere is a conversion letter
        {"%5.u", 2, 42, "00042"},    {"%.3u", 2, 42, "42"},     // precision without digits, or unused
        {"%5x", 2, 42, "00000X"},    {"%-5x|", 2, 42, "     X|"}, {"%%", 2, 42, "%"}, {"%x", 2, 42, "X"},
        {"%0005u", 2, 42, "5u"},     // three width digits; the fourth is the letter
        {"%12", 2, 42, "02"},        // the last character of the text is the letter, never a width digit
        {"%5", 2, 42, "5"},          {"%.5", 2, 42, "5"},      {"%-", 2, 42, ""},   {"%5.", 2, 42, ""},
        {"%.", 2, 42, ""},           {"abc%", 2, 42, "abc%"},  {"%\\", 2, 42, "\\"}, {"%-u%u", 2, 42, "42"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, BlankFillWithZeroFillOff) {
    // Affects right-aligned fields only: "%-5u" gives the same text as with zeroFill on.
    zeroFill = false;
    constexpr OneEntryCase cases[] = {
        {"%5u|", 2, 42, "   42|"}, {"%-5u|", 2, 42, "42   |"}, {"%6r", 2, 7, "  ????"}, {"%3x", 2, 7, "   X"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, Escapes) {
    struct Case {
        std::string_view format;
        std::string_view expected;
    };
    // Numbers are decimal, take at most three digits and keep only the low byte: "\0655" is
    // character 65 and then a plain "5", and "\321" is 321 - 256 = 65, again "A". "\256" therefore
    // makes a zero byte, at which the compared text ends. An escaped "%" starts no conversion, and
    // a backslash at the very end stands for itself.
    constexpr Case cases[] = {
        {"a\\tb", "a\tb"},     {"\\T", "\t"},          {"\\N", "\r\n"},     {"\\n", "\r\n"},
        {"\\e\\E", "\033\033"}, {"\\f\\F", "\f\f"},     {"\\b\\B", "\b\b"},  {"\\q\\Q", "qQ"},
        {"\\\\", "\\"},        {"\\%u", "%u"},         {"ab\\", "ab\\"},    {"\\65x", "Ax"},
        {"\\0655", "A5"},      {"\\12345", "{45"},       {"\\321", "A"},       {"\\9", "\t"},
        {"x\\65", "xA"},       {"\\6\\", "\006\\"},    {"ab\\0cd", "ab"},   {"\\256x", ""},
        {"x\\101", "xe"},
    };
    const Entry entry = MakeEntry(42, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FormatOne(c.format, entry), c.expected);
    }
}

TEST_F(Formatter, EscapesConsumeNoEntryAndTheScanGoesOnBehindAZeroCharacter) {
    const Entry entry = MakeEntry(42, 2);
    const FormatArgument argument = entry.Argument();
    // The format is \% then \0 then %u. The Format helper would stop at the zero character, so
    // this test fills its own array and looks at the bytes behind it.
    const std::vector<char> format{'\\', '%', '\\', '0', '%', 'u'};
    std::array<char, formatBufferCapacity> work;
    work.fill('Z');
    formatText(work, format, std::span<const FormatArgument>(&argument, 1));
    // The last "Z" shows that nothing is written behind the terminator. The literal is split
    // because "\042" would be read as a single octal character.
    EXPECT_EQ(std::string_view(work.data(), 6), std::string_view("%\0" "42\0Z", 6));
}

TEST_F(Formatter, FormatTextEndsAtItsZeroByteOrItsCapacity) {
    const Entry entry = MakeEntry(42, 2);
    const FormatArgument argument = entry.Argument();
    const std::span<const FormatArgument> one(&argument, 1);
    const std::vector<char> withZero{'a', 'b', '\0', '%', 'u'};
    const std::vector<char> cutBeforeLetter{'a', 'b', '%'};
    // Not initialized, so the comparisons below succeed only if formatText writes its own
    // terminator.
    std::array<char, formatBufferCapacity> work;
    formatText(work, withZero, one);
    EXPECT_STREQ(work.data(), "ab");
    formatText(work, cutBeforeLetter, one);
    EXPECT_STREQ(work.data(), "ab%");
}

TEST_F(Formatter, Reals) {
    // The precision counts significant digits, five by default, and is held between 1 and 17: 0
    // acts as 1, and 25 or 999 as 17. The first position is a blank or the minus sign. Rounding up
    // can carry into the exponent, as when 9.99999 becomes 1.0000E+1.
    constexpr OneEntryCase cases[] = {
        {"%r", 8, Bits(3.14159), " 3.1416E+0"},
        {"%r", 8, Bits(-0.000123456), "-1.2346E-4"},
        {"%r", 8, Bits(1234.5678), " 1.2346E+3"},
        {"%r", 8, Bits(9.99999), " 1.0000E+1"},
        {"%r", 8, Bits(0.0), " 0.0000E+0"},
        {"%r", 8, Bits(-0.0), "-0.0000E+0"},
        {"%.3r", 8, Bits(1e10), " 1.00E+10"},
        {"%.1r", 8, Bits(7.0), " 7.E+0"},
        {"%.1R", 8, Bits(2.5), " 2.E+0"},  // ties go to even
        {"%.1r", 8, Bits(3.5), " 4.E+0"},
        {"%.2r", 8, Bits(0.125), " 1.2E-1"},
        {"%.2r", 8, Bits(0.375), " 3.8E-1"},
        {"%.2r", 8, Bits(125.0), " 1.2E+2"},  // ties reached by dividing
        {"%.1r", 8, Bits(250.0), " 2.E+2"},
        {"%.2r", 8, Bits(1e-5), " 1.0E-5"},
        // Below 1 the digits start one place lower: these must not come out as 1.E+0 or 1.0000E+0.
        {"%.1r", 8, Bits(0.7), " 7.E-1"},
        {"%.1r", 8, Bits(0.5), " 5.E-1"},
        {"%r", 8, Bits(0.99999), " 9.9999E-1"},
        {"%r", 8, Bits(0.999996), " 1.0000E+0"},
        {"%.3r", 8, Bits(-9.96e-152), "-9.96E-152"},
        {"%.2r", 8, Bits(1000.0), " 1.0E+3"},
        {"%r", 4, Bits(0.1f), " 1.0000E-1"},
        {"%.9r", 4, Bits(0.1f), " 1.00000001E-1"},  // the single is widened exactly
        {"%.17r", 8, Bits(0.1), " 1.0000000000000001E-1"},
        {"%.17r", 8, Bits(1.0 / 3.0), " 3.3333333333333331E-1"},
        {"%.0r", 8, Bits(7.0), " 7.E+0"},
        {"%.25r", 8, Bits(0.1), " 1.0000000000000001E-1"},
        {"%.999r", 8, Bits(1.0), " 1.0000000000000000E+0"},
        {"%12.3r", 8, Bits(1e10), "000 1.00E+10"},  // the fill comes before the sign position
        {"%-12.3r|", 8, Bits(-1e10), "-1.00E+10   |"},
    };
    ExpectOneEntryCases(cases);
}

TEST_F(Formatter, RealsAtTheEndsOfTheRangeAndNotFinite) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Rounding -DBL_MAX to one digit gives -2.E+308, which is beyond the range of a double, so the
    // rounded value cannot be held in one on the way. Infinities and NaNs give question marks
    // although their sizes are accepted, and negative infinity shows no sign.
    constexpr OneEntryCase cases[] = {
        {"%.17r", 8, Bits(DBL_MAX), " 1.7976931348623157E+308"},
        {"%r", 8, Bits(DBL_MAX), " 1.7977E+308"},
        {"%.1r", 8, Bits(-DBL_MAX), "-2.E+308"},
        {"%.17r", 8, Bits(DBL_TRUE_MIN), " 4.9406564584124654E-324"},
        {"%r", 8, Bits(DBL_TRUE_MIN), " 4.9407E-324"},
        {"%.1r", 8, Bits(DBL_TRUE_MIN), " 5.E-324"},
        {"%.17r", 8, Bits(DBL_MIN), " 2.2250738585072014E-308"},
        {"%.17r", 4, Bits(FLT_MAX), " 3.4028234663852886E+38"},
        {"%.17r", 4, Bits(FLT_TRUE_MIN), " 1.4012984643248171E-45"},
        {"%r", 8, Bits(infinity), "????"},
        {"%6r", 8, Bits(-infinity), "00????"},
        {"%r", 8, Bits(std::numeric_limits<double>::quiet_NaN()), "????"},
        {"%r", 4, Bits(std::numeric_limits<float>::infinity()), "????"},
        {"%r", 4, Bits(std::numeric_limits<float>::quiet_NaN()), "????"},
    };
    ExpectOneEntryCases(cases);
}

// Results near and beyond the 512-character work buffer.
TEST_F(Formatter, ResultIsCutAtTheWorkBuffer) {
    struct Case {
        std::size_t plainCount;  // that many "a" before the tail
        const char* tail;
        const char* expectedTail;
    };
    // The cut falls wherever the buffer ends, even inside one item: with one place left a line end
    // keeps only its CR, and "%7u" of 12345 keeps only the first of its two fill zeros. With 511
    // characters the last place holds the terminator; with 512 there is none.
    constexpr Case cases[] = {
        {511, "", ""},        {512, "", ""},       {512, "bcd", ""},       {511, "\\n", "\r"},
        {510, "%u", "12"},    {511, "%7u", "0"},   {511, "%-5u", "1"},     {510, "%6u", "01"},
        {510, "\\tx", "\tx"},
    };
    const Entry entry = MakeEntry(12345, 2);
    const FormatArgument argument = entry.Argument();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.plainCount) + " + " + c.tail);
        const std::string format = std::string(c.plainCount, 'a') + c.tail;
        const std::string expected = std::string(c.plainCount, 'a') + c.expectedTail;
        EXPECT_EQ(Format(format, std::span<const FormatArgument>(&argument, 1)), expected);
    }
}

TEST_F(Formatter, FullResultReachesTheOutputUnterminated) {
    const Collected fill = FormatUptime("%999u", Uptime{5, 0, 0, 0, 0});
    EXPECT_EQ(fill.capacity, formatBufferCapacity);
    EXPECT_EQ(fill.text, std::string(512, '0'));  // the fill alone fills the buffer: no digit, no terminator

    const Collected plain = FormatUptime(std::string(512, 'p'), Uptime{5, 0, 0, 0, 0});
    EXPECT_EQ(plain.text, std::string(512, 'p'));

    // One character below the capacity is the longest text that still has room for its terminator.
    const Collected shorter = FormatUptime(std::string(511, 'p'), Uptime{5, 0, 0, 0, 0});
    EXPECT_EQ(shorter.text, std::string(511, 'p'));
}

TEST_F(Formatter, AnyWorkBufferCapacity) {
    // Three characters fill the buffer exactly, so the result has no terminator and its end is the
    // capacity.
    EXPECT_EQ(Format("abcdef", {}, 3), "abc");
    EXPECT_EQ(Format("%-9u", {}, 1), "");
    std::vector<char> none;
    formatText(none, std::vector<char>{'a'}, {});  // nothing to write into, nothing written
    // The CR takes the last place; the LF and the "b" are dropped.
    EXPECT_EQ(Format("a\\nb", {}, 2), "a\r");
}

}  // namespace
