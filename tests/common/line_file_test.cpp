// SPDX-License-Identifier: ISC
#include "common/line_file.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed with everything in it afterwards.
class LineFileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return dir / name; }
    std::string Put(const std::string& name, std::string_view bytes) const {
        scratch::WriteBytes(PathOf(name), bytes);
        return PathOf(name);
    }
    static std::string Bytes(const std::string& path) { return scratch::ReadBytes(path); }

    scratch::TempDir dir;
};

// A name as the operations take it: a text with its terminator.
std::span<const char> Name(const std::string& name) { return std::span<const char>(name.data(), name.size() + 1); }

// Creates or empties the file and hands its descriptor to the line file, as the rewrite hands over
// the copy it creates.
void OpenForWriting(LineFile& file, const std::string& path) {
    AdoptDescriptor(file, open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), FileAccess::Write);
}

// Opens the file and hands its descriptor to the line file, as the rewrite hands over the file it reads.
void OpenForReading(LineFile& file, const std::string& path) {
    AdoptDescriptor(file, open(path.c_str(), O_RDONLY | O_CLOEXEC), FileAccess::Read);
}

// Attaches a stream buffer of the size, or none for size 0; false when it is refused.
bool Attach(LineFile& file, std::vector<char>& stream, std::size_t size) {
    stream.assign(size, '\0');
    return size == 0 || AssignBuffer(file, stream);
}

struct Read {
    std::string_view stored;  // the bytes ReadLine stored (lineLength of them), zero bytes included
    bool endOfFile;
};

struct ReadCase {
    const char* name;
    std::string_view input;
    std::size_t capacity;
    std::vector<Read> reads;  // the outcome of that many calls in a row
};

// The capacity rule of the line: a terminator after the stored bytes when there is room, nothing
// beyond the capacity (the guard bytes stay '#').
constexpr std::size_t guardSize = 8;

const std::vector<ReadCase>& ReadCases() {
    using namespace std::string_view_literals;
    static const std::vector<ReadCase> cases = {
        {"last line without line end", "A\r\nB", 16, {{"A", false}, {"B", false}, {"", true}, {"", true}}},
        {"CR LF at the end", "A\r\nB\r\n", 16, {{"A", false}, {"B", false}, {"", true}, {"", true}}},
        {"lone LF ends a line", "A\nB\n", 16, {{"A", false}, {"B", false}, {"", true}}},
        {"empty file", "", 16, {{"", true}, {"", true}}},
        {"CR inside a line is dropped", "A\rB\n", 16, {{"AB", false}, {"", true}}},
        {"CR-only line ends make one line", "A\rB\rC\r", 16, {{"ABC", false}, {"", true}}},
        {"last line of CRs only is no line", "A\n\r\r\r", 16, {{"A", false}, {"", true}}},
        {"empty lines are lines", "\r\n\n", 16, {{"", false}, {"", false}, {"", true}}},
        {"Ctrl-Z first in a line, then the bytes after it", "A\n\x1A" "B\n", 16,
         {{"A", false}, {"", true}, {"B", false}, {"", true}, {"", true}}},
        {"Ctrl-Z inside a line ends it", "AB\x1A" "CD\n", 16, {{"AB", false}, {"CD", false}, {"", true}}},
        {"Ctrl-Z after the last line end", "A\r\n\x1A", 16, {{"A", false}, {"", true}, {"", true}}},
        {"Ctrl-Z as the whole file", "\x1A", 16, {{"", true}, {"", true}}},
        {"zero byte inside a line is stored", "A\0B\r\nC"sv, 16, {{"A\0B"sv, false}, {"C", false}, {"", true}}},
        {"line of exactly the capacity, then CR LF", "ABCD\r\nE", 4,
         {{"ABCD", false}, {"", false}, {"E", false}, {"", true}}},
        {"line of exactly the capacity, then LF", "ABC\nD", 3, {{"ABC", false}, {"", false}, {"D", false}, {"", true}}},
        {"line of the capacity + 5", "ABCDEFGHIJKLM\r\n", 8, {{"ABCDEFGH", false}, {"IJKLM", false}, {"", true}}},
        {"line of twice the capacity at the end", "ABCDEFGH", 4, {{"ABCD", false}, {"EFGH", false}, {"", true}}},
        {"CR before the capacity is reached", "ABC\rD\r\n", 4, {{"ABCD", false}, {"", false}, {"", true}}},
        {"CR right at the capacity", "ABCD\r\rE\n", 4, {{"ABCD", false}, {"E", false}, {"", true}}},
        {"Ctrl-Z right at the capacity", "AB\x1A", 2, {{"AB", false}, {"", true}, {"", true}}},
        {"capacity 1", "AB\r\nC", 1, {{"A", false}, {"B", false}, {"", false}, {"C", false}, {"", true}}},
        {"lines longer than the stream buffers", "first line\r\nsecond one\r\n\r\nlast", 64,
         {{"first line", false}, {"second one", false}, {"", false}, {"last", false}, {"", true}}},
    };
    return cases;
}

// Block boundaries are where a block-wise scanner goes wrong (a CR LF split across two fetches, a
// line end right at the capacity), so every case runs unbuffered and through several buffer sizes.
constexpr std::size_t streamSizes[] = {0, 2, 3, 5, 1024};

TEST_F(LineFileTest, ReadLineRules) {
    for (const ReadCase& c : ReadCases()) {
        std::string path = Put("input.txt", c.input);
        for (std::size_t streamSize : streamSizes) {
            SCOPED_TRACE(std::string(c.name) + ", stream buffer " + std::to_string(streamSize));
            LineFile file;
            OpenForReading(file, path);
            ASSERT_NE(file.handle, InvalidHandle);
            std::vector<char> stream;
            ASSERT_TRUE(Attach(file, stream, streamSize));
            for (std::size_t call = 0; call < c.reads.size(); ++call) {
                SCOPED_TRACE("call " + std::to_string(call + 1));
                std::string line(c.capacity + guardSize, '#');
                bool more = ReadLine(file, std::span<char>(line.data(), c.capacity));
                const Read& expected = c.reads[call];
                EXPECT_EQ(more, !expected.endOfFile);
                EXPECT_FALSE(file.source.failed);
                ASSERT_LE(file.lineLength, c.capacity);
                EXPECT_EQ(std::string_view(line.data(), file.lineLength), expected.stored);
                EXPECT_EQ(file.heldZero, expected.stored.find('\0') != std::string_view::npos);
                if (file.lineLength < c.capacity) {
                    EXPECT_EQ(line[file.lineLength], '\0');
                }
                EXPECT_EQ(line.substr(c.capacity), std::string(guardSize, '#'));
            }
            EXPECT_TRUE(Close(file));
        }
    }
}

// The reading rules applied one byte at a time, as the line file is meant to behave whatever its
// scanner does: stop at the capacity, end at LF, Ctrl-Z or the end of the file, drop every CR.
class ByteByByteReader {
public:
    explicit ByteByByteReader(std::string_view bytes) : input(bytes) {}
    // The outcome of the next call; its text stays valid until the call after it.
    Read Next(std::size_t capacity) {
        stored.clear();
        for (;;) {
            if (stored.size() == capacity) return {stored, false};
            if (at == input.size()) return {stored, stored.empty()};
            char c = input[at++];
            if (c == '\x1A') return {stored, stored.empty()};
            if (c == '\n') return {stored, false};
            if (c != '\r') stored += c;
        }
    }
    bool AtEnd() const { return at == input.size(); }

private:
    std::string_view input;
    std::size_t at = 0;
    std::string stored;
};

// Every byte that ends or changes a line, at every offset of a line longer than a word and at the
// offsets where a scanner may change its pace (words, pairs of words, a few hundred bytes), through
// stream buffers and capacities around those sizes: a scanner that goes several bytes at a time
// must give what the byte-wise rules give.
TEST_F(LineFileTest, ReadLineMatchesByteByByteRules) {
    using namespace std::string_view_literals;
    const std::string_view pieces[] = {"\n"sv,   "\r\n"sv, "\r"sv,       "\x1A"sv,   "\0"sv, "\t"sv,
                                       "\x1F"sv, " "sv,    "\r\r\n"sv,   "\x1A\n"sv, "\x80\xff\x9f"sv};
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset <= 20; ++offset) offsets.push_back(offset);
    constexpr std::size_t paceOffsets[] = {31, 32, 33, 127, 128, 129, 239, 240, 241, 247,
                                           255, 256, 257, 263, 383, 384, 385, 520};
    offsets.insert(offsets.end(), std::begin(paceOffsets), std::end(paceOffsets));
    std::string filler;
    while (filler.size() < 600) filler += "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t capacities[] = {1, 5, 8, 9, 16, 64, 300, 2048};
    constexpr std::size_t sizes[] = {2, 7, 8, 9, 16, 1024};  // unbuffered reading goes byte by byte anyway
    for (const std::string_view piece : pieces) {
        for (std::size_t offset : offsets) {
            std::string input = filler.substr(0, offset);
            input += piece;
            input += filler.substr(offset % 36, 300) + "\r\n" + filler.substr(3, 17);
            std::string path = Put("generated.txt", input);
            for (std::size_t capacity : capacities) {
                for (std::size_t streamSize : sizes) {
                    SCOPED_TRACE(::testing::Message() << "piece " << ::testing::PrintToString(std::string(piece))
                                                      << " at " << offset << ", capacity " << capacity
                                                      << ", stream buffer " << streamSize);
                    LineFile file;
                    OpenForReading(file, path);
                    std::vector<char> stream;
                    ASSERT_TRUE(Attach(file, stream, streamSize));
                    ByteByByteReader model(input);
                    std::string line(capacity, '\0');
                    for (std::size_t call = 0; call <= input.size() + 2; ++call) {
                        Read expected = model.Next(capacity);
                        const bool more = ReadLine(file, line);
                        ASSERT_EQ(!more, expected.endOfFile) << "call " << call + 1;
                        ASSERT_EQ(std::string_view(line.data(), file.lineLength), expected.stored)
                            << "call " << call + 1;
                        ASSERT_EQ(file.heldZero, expected.stored.find('\0') != std::string_view::npos)
                            << "call " << call + 1;
                        if (expected.endOfFile && model.AtEnd()) break;
                    }
                    Close(file);
                }
            }
        }
    }
}

// A file that could not be opened gets the handle 65535 and then reads as empty; every other use
// of that handle fails and writes nothing.
TEST_F(LineFileTest, UnopenedFileReadsAsEmptyAndRefusesUse) {
    LineFile file;
    OpenForReading(file, PathOf("missing.txt"));
    EXPECT_EQ(file.handle, InvalidHandle);

    char stream[1024];
    EXPECT_FALSE(AssignBuffer(file, stream));

    char line[16] = "unchanged";
    EXPECT_FALSE(ReadLine(file, line));
    EXPECT_EQ(line[0], '\0');

    WriteText(file, Name("text"));
    EXPECT_TRUE(file.sink.failed);
    EXPECT_EQ(file.sink.error, EBADF);
    WriteLineEnd(file);

    EXPECT_FALSE(Close(file));
    EXPECT_FALSE(fs::exists(PathOf("missing.txt")));
}

// A read that fails (a directory opened for reading) ends the line as the end of the file would,
// and marks the file as failed, so a copy made from it is known incomplete.
TEST_F(LineFileTest, ReadFailureEndsLikeEndOfFileAndMarksFile) {
    LineFile file;
    OpenForReading(file, dir.Path());
    ASSERT_NE(file.handle, InvalidHandle);
    char stream[1024];
    ASSERT_TRUE(AssignBuffer(file, stream));
    char line[16];
    EXPECT_FALSE(ReadLine(file, line));
    EXPECT_TRUE(file.source.failed);
    EXPECT_EQ(file.source.error, EISDIR);
    Close(file);
}

// Once the end of the file has been met it stays met: text that another program appends later is
// not read (a Ctrl-Z, by contrast, only ends one call).
TEST_F(LineFileTest, EndOfFileIsFinal) {
    for (std::size_t streamSize : streamSizes) {
        SCOPED_TRACE("stream buffer " + std::to_string(streamSize));
        std::string path = Put("growing.txt", "A\n");
        LineFile file;
        OpenForReading(file, path);
        std::vector<char> stream;
        ASSERT_TRUE(Attach(file, stream, streamSize));
        char line[16];
        EXPECT_TRUE(ReadLine(file, line));
        EXPECT_FALSE(ReadLine(file, line));
        std::ofstream(path, std::ios::binary | std::ios::app) << "appended\n";
        EXPECT_FALSE(ReadLine(file, line));
        EXPECT_EQ(line[0], '\0');
        Close(file);
    }
}

TEST_F(LineFileTest, WrittenLinesEndWithCrLf) {
    std::string longText(3000, 'x');
    const std::string expected = "A\r\nBC" + longText + "D\r\n\r\n";
    for (std::size_t streamSize : streamSizes) {
        SCOPED_TRACE("stream buffer " + std::to_string(streamSize));
        std::string path = PathOf("out.txt");
        LineFile file;
        OpenForWriting(file, path);
        ASSERT_NE(file.handle, InvalidHandle);
        std::vector<char> stream;
        ASSERT_TRUE(Attach(file, stream, streamSize));
        WriteText(file, Name("A"));
        WriteLineEnd(file);
        const char full[] = {'B', 'C'};  // a text that fills its buffer: no terminator
        WriteText(file, full);
        WriteText(file, Name(longText));
        const char zeroInside[] = {'D', '\0', 'E', '\0'};  // the text ends at its first zero byte
        WriteText(file, zeroInside);
        EXPECT_FALSE(file.sink.failed);
        WriteLineEnd(file);
        WriteText(file, Name(""));
        WriteLineEnd(file);
        const char counted[] = {'F', '\0', 'G', '\r', '\n'};  // a counted write keeps every byte
        WriteBytes(file, counted);
        WriteBytes(file, std::span<const char>(longText.data(), longText.size()));
        EXPECT_FALSE(file.sink.failed);
        EXPECT_TRUE(Close(file));
        EXPECT_EQ(Bytes(path), expected + std::string("F\0G\r\n", 5) + longText);
    }
}

// A text ends at its first zero byte or at its capacity, wherever that falls in the stream buffer
// (behind bytes already collected, at or across the buffer's end).
TEST_F(LineFileTest, WriteTextStopsAtTheTextsEnd) {
    constexpr std::size_t ends[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 1023, 1024, 1025};
    constexpr std::size_t prefixes[] = {0, 1, 5, 1000};
    constexpr std::size_t sizes[] = {0, 2, 7, 16, 17, 1024};
    std::string filler;
    while (filler.size() < 1100) filler += "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t end : ends) {
        for (bool terminated : {true, false}) {
            // Terminated: the zero byte at end is followed by more bytes; otherwise the text fills
            // its capacity.
            std::string text = filler.substr(0, end);
            if (terminated) text += std::string("\0", 1) + "ZZZZZZZZZZZZZZZZZZZZ";
            for (std::size_t prefix : prefixes) {
                for (std::size_t streamSize : sizes) {
                    SCOPED_TRACE(::testing::Message() << "text end " << end << (terminated ? " (zero byte)" : "")
                                                      << ", prefix " << prefix << ", stream buffer " << streamSize);
                    std::string path = PathOf("out.txt");
                    LineFile file;
                    OpenForWriting(file, path);
                    std::vector<char> stream;
                    ASSERT_TRUE(Attach(file, stream, streamSize));
                    std::string head = filler.substr(0, prefix);
                    WriteText(file, std::span<const char>(head.data(), head.size()));
                    WriteText(file, std::span<const char>(text.data(), text.size()));
                    EXPECT_FALSE(file.sink.failed);
                    WriteText(file, Name("|"));
                    Close(file);
                    ASSERT_EQ(Bytes(path), head + filler.substr(0, end) + "|");
                }
            }
        }
    }
}

// A buffer outside 2..65536 bytes is refused and the file stays unbuffered: each write reaches the
// file at once. Sizes at the limits are taken: the write waits in the buffer until Close.
TEST_F(LineFileTest, AssignBufferSizeLimits) {
    struct Case { std::size_t size; bool accepted; };
    constexpr Case cases[] = {{1, false}, {2, true}, {65536, true}, {65537, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::string path = PathOf("sized.txt");
        LineFile file;
        OpenForWriting(file, path);
        std::vector<char> stream(c.size);
        EXPECT_EQ(AssignBuffer(file, stream), c.accepted);
        WriteText(file, Name("x"));
        EXPECT_FALSE(file.sink.failed);
        EXPECT_EQ(Bytes(path), c.accepted ? "" : "x");
        EXPECT_TRUE(Close(file));
        EXPECT_EQ(Bytes(path), "x");
    }
}

TEST_F(LineFileTest, SecondAssignBufferKeepsTheFirst) {
    std::string path = PathOf("twice.txt");
    LineFile file;
    OpenForWriting(file, path);
    char first[16] = {};
    char second[16] = {};
    EXPECT_TRUE(AssignBuffer(file, first));
    EXPECT_FALSE(AssignBuffer(file, second));
    WriteText(file, Name("xyz"));
    EXPECT_EQ(std::string_view(first, 3), "xyz");
    EXPECT_EQ(second[0], '\0');
    Close(file);
    EXPECT_EQ(Bytes(path), "xyz");
}

// Writing to /dev/full fails with ENOSPC: unbuffered at once, buffered when Close writes the
// buffer out.
TEST_F(LineFileTest, FailedWritesAreReported) {
    for (std::size_t streamSize : {std::size_t{0}, std::size_t{1024}}) {
        SCOPED_TRACE("stream buffer " + std::to_string(streamSize));
        LineFile file;
        OpenForWriting(file, "/dev/full");
        ASSERT_NE(file.handle, InvalidHandle);
        std::vector<char> stream;
        ASSERT_TRUE(Attach(file, stream, streamSize));
        WriteText(file, Name("abc"));
        EXPECT_EQ(file.sink.failed, streamSize == 0);
        EXPECT_FALSE(Close(file));
        EXPECT_TRUE(file.sink.failed);
        EXPECT_EQ(file.sink.error, ENOSPC);
    }
}

TEST_F(LineFileTest, WritingToAFileOpenForReadingFails) {
    std::string path = Put("read.txt", "keep");
    LineFile file;
    OpenForReading(file, path);
    WriteText(file, Name("x"));
    EXPECT_TRUE(file.sink.failed);
    Close(file);
    EXPECT_EQ(Bytes(path), "keep");
}

}  // namespace
