// SPDX-License-Identifier: ISC
#include "stamper/expand.h"

#include "common/formatter.h"
#include "common/line_file.h"
#include "common/text.h"
#include "platform/seam.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// A line buffer holding exactly the text, without room for a terminator, so that a search that
// reads past the capacity shows under the sanitizer.
std::uint16_t FindIn(std::string_view text) {
    std::string line(text);
    return FindKeyword(std::span<const char>(line.data(), line.size()));
}

// The text of a buffer, up to its first zero byte or its end: what a line rule searches.
std::span<const char> TextOf(std::span<const char> buffer) {
    return buffer.first(TextLength(buffer));
}

TEST(Expand, FindKeyword) {
    struct Case { std::string_view line; std::uint16_t position; };
    const Case cases[] = {
        {"UPTIMEMESSAGE", 0},
        {"uptimemessage", 0},
        {"Up: UpTiMeMeSsAgE!", 4},
        {"a UPTIMEMESSAGE b uptimemessage", 2},
        {"at the end UPTIMEMESSAGE", 11},
        {"uuuuUuUPTIMEMESSAGE", 6},
        {"UPTIMEMESSAGUPTIMEMESSAGE", 12},
        {"UPTIMEMESSAG", NotFound},
        {"UPTIME MESSAGE", NotFound},
        {"uptimemessag\xc5", NotFound},
        {"", NotFound},
        {"nothing to see", NotFound},
        {"ab\0UPTIMEMESSAGE"sv, 3},  // a zero byte is a byte like any other
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(FindIn(c.line), c.position);
    }
}

// The first position of the keyword in the text (up to its first zero byte) with the letters a..z
// folded, or NotFound: the search as plainly as it can be written.
std::uint16_t PlainSearch(std::string_view bytes) {
    std::string text(bytes.substr(0, std::min(bytes.size(), bytes.find('\0'))));
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::size_t found = text.find("UPTIMEMESSAGE");
    return found == std::string::npos ? NotFound : static_cast<std::uint16_t>(found);
}

// The keyword at every offset of lines longer than a word, among near misses ("up", lone u's,
// bytes above 127) and with the line's end before, inside or after it, in buffers that end with
// the text, with a terminator, or with a keyword behind the terminator that must not be found.
TEST(Expand, FindKeywordAtEveryOffset) {
    const std::string fillers[] = {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                                   "uUpPuPUpupUPuupp\x80\xff\xd5\xf0 uptimemessag UPTIMEMESSAG uptime"};
    const std::string keywords[] = {"UPTIMEMESSAGE", "uptimemessage", "UpTiMeMeSsAgE", "UPTIMEMESSAGF",
                                    "UPTIMEM\xc5SSAGE", "uPTIMEMESSAGe"};
    for (const std::string& filler : fillers) {
        for (const std::string& keyword : keywords) {
            for (std::size_t length = 13; length <= 40; ++length) {
                for (std::size_t position = 0; position + 13 <= length; ++position) {
                    std::string text = filler.substr(0, length);
                    text.replace(position, 13, keyword);
                    for (std::size_t end : {length, position + 6, position + 13, std::size_t{3}}) {
                        if (end > length) continue;
                        std::string line = text;
                        if (end < length) line[end] = '\0';
                        const std::string buffers[] = {line, line + '\0', line + '\0' + "UPTIMEMESSAGE"};
                        for (const std::string& buffer : buffers) {
                            SCOPED_TRACE(::testing::PrintToString(buffer));
                            ASSERT_EQ(FindKeyword(TextOf(std::span<const char>(buffer.data(), buffer.size()))),
                                      PlainSearch(buffer));
                        }
                    }
                }
            }
        }
    }
}

// The keyword gives way to the message; the text around it keeps its case. A result that would not
// fit the line is refused and the line stays as it was.
TEST(Expand, ReplaceKeyword) {
    struct Case { std::string line; std::size_t capacity; std::string message; bool fits; std::string result; };
    const std::string eighteen(18, 'm');
    const Case cases[] = {
        {"UPTIMEMESSAGE", 32, "MSG", true, "MSG"},
        {"Hello, upTimeMessage World", 32, "up 3 days", true, "Hello, up 3 days World"},
        {"a UPTIMEMESSAGE b", 32, "", true, "a  b"},
        {"aUPTIMEMESSAGEb", 21, eighteen, true, "a" + eighteen + "b"},  // one short of the capacity
        {"aUPTIMEMESSAGEb", 20, eighteen, false, "aUPTIMEMESSAGEb"},    // the capacity: refused when read
        {"aUPTIMEMESSAGEb", 19, eighteen, false, "aUPTIMEMESSAGEb"},
        {"UPTIMEMESSAGE and a long tail", 29, "short", true, "short and a long tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " <- " + c.message);
        std::string buffer(c.capacity + 8, '#');
        c.line.copy(buffer.data(), c.line.size());
        if (c.line.size() < c.capacity) buffer[c.line.size()] = '\0';
        std::span<char> line(buffer.data(), c.capacity);
        std::string message = c.message;
        EXPECT_EQ(ReplaceKeyword(line, FindKeyword(TextOf(line)), std::span<const char>(message.data(), message.size() + 1)),
                  c.fits);
        EXPECT_EQ(std::string(buffer.data(), TextLength(line)), c.result);
        EXPECT_EQ(buffer.substr(c.capacity), std::string(8, '#'));
    }
}

TEST(Expand, ReadMessageFormat) {
    struct Case { const char* name; const char* value; std::string format; };
    const std::string tooLong = std::string(250, 'x') + std::string(10, ' ') + "yz";
    const std::string threeHundred(300, 'q');
    const Case cases[] = {
        {"not set", nullptr, "This Linux system uptime is %u days %2u:%2u hours."},
        {"blanks around", "  %u days  ", "  %u days"},
        {"other white space stays", "\t%u\t ", "\t%u\t"},
        {"only blanks", "     ", ""},
        {"empty", "", ""},
        {"longer than 255", tooLong.c_str(), std::string(250, 'x')},  // cut to 255, then trimmed
        {"300 characters", threeHundred.c_str(), std::string(255, 'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char format[shortTextCapacity + 8];
        std::fill(std::begin(format), std::end(format), '#');
        ReadMessageFormat(std::span<char>(format, shortTextCapacity), c.value, WithTerminator("Linux"));
        EXPECT_EQ(std::string(format), c.format);
        EXPECT_EQ(std::string_view(format + shortTextCapacity, 8), std::string(8, '#'));
    }
}

class ExpandFileTest : public ::testing::Test {
protected:
    void Put(std::string_view bytes) const { scratch::WriteBytes(path, bytes); }
    std::string Bytes() const { return scratch::ReadBytes(path); }
    std::set<std::string> Entries() const {
        std::vector<std::string> names = scratch::ListDirectory(dir.Path());
        return {names.begin(), names.end()};
    }
    // The stamper's run: zero fill on, the format as the variable's value (nullptr: not set), then
    // the expansion. Why the file was left as it was; LeftAlone::None when it was stamped.
    LeftAlone Expand(const char* variableValue, std::uint64_t msecs) const {
        zeroFill = true;
        char format[shortTextCapacity];
        ReadMessageFormat(format, variableValue, WithTerminator("Linux"));
        return ExpandFile(std::span<const char>(path.data(), path.size() + 1), format, msecs).why;
    }

    scratch::TempDir dir;
    std::string path = dir / "sig.txt";
};

constexpr std::uint64_t threeDaysFourHoursSeven = ((3 * 24 + 4) * 60 + 7) * 60000 + 59999;

TEST_F(ExpandFileTest, ExpandsTheKeywordInEveryLine) {
    const std::string longLine(lineCapacity, 'L');
    // CR LF lines as the stamper writes them: the copy equals the file up to the keyword.
    std::string crLfLines;
    while (crLfLines.size() < 3 * copyPieceSize) crLfLines += "an unchanged line, written as read\r\n";
    struct Case { const char* name; const char* variable; std::string input; std::string output; };
    const Case cases[] = {
        {"built-in format", nullptr,
         "Signature\n-- UptimeMessage --\r\nno keyword\nuptimemessage and UPTIMEMESSAGE\nlast UPTIMEMESSAGE",
         "Signature\r\n-- This Linux system uptime is 3 days 04:07 hours. --\r\nno keyword\r\n"
         "This Linux system uptime is 3 days 04:07 hours. and UPTIMEMESSAGE\r\n"
         "last This Linux system uptime is 3 days 04:07 hours.\r\n"},
        {"message holding the keyword", "[UptimeMessage %u]", "a UPTIMEMESSAGE b\nUPTIMEMESSAGE\n",
         "a [UptimeMessage 3] b\r\n[UptimeMessage 3]\r\n"},
        {"CR LF escape makes several lines", "first\\nsecond %u", "x UPTIMEMESSAGE y\n",
         "x first\r\nsecond 3 y\r\n"},
        {"blank format deletes the keyword", "   ", "<UPTIMEMESSAGE>\n", "<>\r\n"},
        {"message cut at 256 characters", "%300u", "<UPTIMEMESSAGE>\n", std::string("<").append(256, '0') + ">\r\n"},
        {"line one short of the line capacity", nullptr, longLine.substr(1) + "\n", longLine.substr(1) + "\r\n"},
        {"line of the line capacity: left as it stands", nullptr, longLine + "\nUPTIMEMESSAGE\n", longLine + "\nUPTIMEMESSAGE\n"},
        {"empty file", nullptr, "", ""},
        // A message as long as the keyword: the changed line ends where the file's line does.
        {"CR LF lines, the keyword in the last", "Up for %u days", "one\r\ntwo\r\nUPTIMEMESSAGE\r\n",
         "one\r\ntwo\r\nUp for 3 days\r\n"},
        {"CR LF lines over several pieces, the keyword after them", "Up for %u days",
         crLfLines + "<UPTIMEMESSAGE>\r\n" + crLfLines, crLfLines + "<Up for 3 days>\r\n" + crLfLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.input);
        Expand(c.variable, threeDaysFourHoursSeven);
        EXPECT_EQ(Bytes(), c.output);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}

// A line whose text equals the file's but whose end does not is held back whole or not at all:
// the copy of a file of LF lines is written from its first byte, nothing of it copied from the
// file, while one that equals the file up to a later line has those lines copied in the kernel.
TEST_F(ExpandFileTest, ALineIsHeldBackWhole) {
    struct Case { const char* name; const char* input; std::uint64_t kernelCopies; };
    const Case cases[] = {
        {"LF lines", "the first line\nUPTIMEMESSAGE\n", 0},
        {"CR LF lines, then LF", "the first line\r\nthe second\nUPTIMEMESSAGE\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.input);
        SeamReset();
        EXPECT_EQ(Expand("up", threeDaysFourHoursSeven), LeftAlone::None);
        EXPECT_EQ(SeamCalls(SeamOp::SysCopyRange), c.kernelCopies);
        SeamReset();
    }
}

TEST_F(ExpandFileTest, LargestCounterValue) {
    Put("UPTIMEMESSAGE");
    Expand("%u days %2u:%2u:%2u.%3u", (std::uint64_t{1} << 32) - 1);
    EXPECT_EQ(Bytes(), "49 days 17:02:47.295\r\n");
}

// A line that the message would make longer than a line may be keeps the file as it was.
TEST_F(ExpandFileTest, LineGrownPastCapacityLeavesTheFile) {
    const std::string input = std::string(lineCapacity - 40, 'x') + "UPTIMEMESSAGE\nsecond UPTIMEMESSAGE\n";
    Put(input);
    EXPECT_EQ(Expand(nullptr, threeDaysFourHoursSeven), LeftAlone::LostText);
    EXPECT_EQ(Bytes(), input);
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

TEST_F(ExpandFileTest, MissingFileBecomesEmpty) {
    EXPECT_EQ(Expand(nullptr, threeDaysFourHoursSeven), LeftAlone::None);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(Bytes(), "");
    EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
}

// A zero byte that the format makes ends the message wherever it stands; a Ctrl-Z behind it is
// not part of the message.
TEST_F(ExpandFileTest, AZeroByteEndsTheMessage) {
    struct Case { const char* format; const char* after; };
    constexpr Case cases[] = {
        {"ab\\0cd%u", "a ab b\r\n"}, {"ab\\256cd", "a ab b\r\n"}, {"x\\0y\\26", "a x b\r\n"}, {"\\0", "a  b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        scratch::WriteBytes(path, "a UPTIMEMESSAGE b\n");
        EXPECT_EQ(Expand(c.format, 0), LeftAlone::None);
        EXPECT_EQ(Bytes(), c.after);
    }
}

// A message with a Ctrl-Z leaves a file with the keyword as it was; a file without one has
// nothing to write it into.
TEST_F(ExpandFileTest, MessageWithACtrlZLeavesTheFile) {
    constexpr std::uint64_t twentySixDays = 26ULL * 24 * 60 * 60 * 1000;  // %c of the days: a Ctrl-Z
    for (const char* format : {"x\\26y", "%c", "x\\282"}) {
        SCOPED_TRACE(format);
        scratch::WriteBytes(path, "a UPTIMEMESSAGE\n");
        EXPECT_EQ(Expand(format, twentySixDays), LeftAlone::MessageNotWritable);
        EXPECT_EQ(Bytes(), "a UPTIMEMESSAGE\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
        scratch::WriteBytes(path, "no keyword\r\n");
        EXPECT_EQ(Expand(format, twentySixDays), LeftAlone::None);
    }
}

// A file another writer changes while it is copied is tried again, three times in all: the run
// that finds it unchanged stamps it with every line the writer added.
TEST_F(ExpandFileTest, ChangedFileIsTriedThreeTimes) {
    for (int changes : {1, 2, 3}) {
        SCOPED_TRACE(changes);
        SeamReset();
        // The writer is this process: a lease of its own would keep its open waiting.
        SeamWithoutLeases(true);
        scratch::WriteBytes(path, "UPTIMEMESSAGE\n");
        int appended = 0;
        SeamAfter(SeamOp::SysRead, [&](const SeamCall& call) {
            if (call.result == 0 && appended < changes) scratch::AppendBytes(path, "line " + std::to_string(++appended) + "\n");
        });
        const LeftAlone left = Expand("up", 0);
        SeamReset();
        std::string expected = changes < 3 ? "up\r\n" : "UPTIMEMESSAGE\n";
        for (int i = 1; i <= changes; ++i) expected += "line " + std::to_string(i) + (changes < 3 ? "\r\n" : "\n");
        EXPECT_EQ(left, changes < 3 ? LeftAlone::None : LeftAlone::Changed);
        EXPECT_EQ(Bytes(), expected);
        EXPECT_EQ(Entries(), std::set<std::string>{"sig.txt"});
    }
}
}  // namespace
