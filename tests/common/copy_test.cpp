// SPDX-License-Identifier: ISC
// The copy's byte streams on their own: a file read in pieces, and a copy held back against it.
// Bytes equal to the file's are held, none written; they are compared with the piece just read or
// the one before it, and only where they lag further behind is the file read again; at the first
// byte that differs the held part is copied from the file inside the kernel and the rest written.
#include "common/copy.h"

#include "platform/seam.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t piece = 64;

int MemoryFile(const std::string& bytes) {
    const int fd = memfd_create("copy-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

std::string Contents(int fd) {
    std::string bytes;
    char part[256];
    for (off_t at = 0;; at += static_cast<off_t>(sizeof part)) {
        const ssize_t got = pread(fd, part, sizeof part, at);
        if (got <= 0) break;
        bytes.append(part, static_cast<std::size_t>(got));
    }
    return bytes;
}

TEST(Copy, HeldBytesAreComparedWithThePiecesReadAndCopiedOnceOneDiffers) {
    std::string text;
    for (int i = 0; text.size() < 10 * piece; ++i) text += "line " + std::to_string(i) + "\n";
    struct Case { const char* name; std::size_t lag; std::size_t differsAt; bool readAgain; };
    const std::size_t none = text.size();
    const Case cases[] = {
        {"equal, written as soon as read", 0, none, false},
        {"equal, written most of a piece behind", piece - 8, none, false},
        {"equal, written two pieces behind", 2 * piece, none, true},
        {"the first byte differs", 0, 0, false},
        {"a byte in the middle differs", piece / 2, 5 * piece + 3, false},
        {"the last byte differs", 0, text.size() - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeamReset();
        std::string wanted = text;
        if (c.differsAt < wanted.size()) wanted[c.differsAt] = '#';
        const int original = MemoryFile(text);
        const int copy = MemoryFile("");
        std::vector<char> room(piece), spare(piece), collected(piece), reread(piece);
        ByteSource source;
        source.descriptor = original;
        source.buffer = room;
        source.spare = spare;
        ByteSink sink;
        sink.descriptor = copy;
        sink.buffer = collected;
        HoldBack(sink, source, reread);
        // Where the copy stands after each write: past a held part of any length, on whole pieces.
        std::vector<off_t> writeEnds;
        SeamAfter(SeamOp::SysWriteAll, [&](const SeamCall&) { writeEnds.push_back(lseek(copy, 0, SEEK_CUR)); });
        // The bytes read are handed on a few at a time, lagging behind the reading as asked.
        std::size_t read = 0;
        std::size_t written = 0;
        while (FetchPiece(source)) {
            read += source.count;
            source.position += source.count;
            source.count = 0;
            while (written + c.lag + 7 <= read || (source.atEnd && written < read)) {
                const std::size_t length = std::min<std::size_t>(7, read - written);
                ASSERT_TRUE(PutBytes(sink, std::span<const char>(wanted).subspan(written, length)));
                written += length;
            }
        }
        ASSERT_TRUE(PutBytes(sink, std::span<const char>(wanted).subspan(written)));
        const bool equal = c.differsAt == none;
        EXPECT_EQ(AllHeld(sink), equal);
        EXPECT_EQ(sink.putOut, equal ? text.size() : std::min(text.size(), sink.putOut));
        ASSERT_TRUE(FlushBytes(sink));
        if (equal) {
            EXPECT_EQ(SeamCalls(SeamOp::SysWriteAll), 0u) << "nothing of an equal copy is written";
            EXPECT_EQ(Contents(copy), "");
        } else {
            EXPECT_EQ(Contents(copy), wanted);
            EXPECT_EQ(SeamCalls(SeamOp::SysCopyRange), c.differsAt == 0 ? 0u : 1u) << "the held part copied in the kernel";
            EXPECT_FALSE(sink.originalChanged);
            ASSERT_FALSE(writeEnds.empty());
            writeEnds.pop_back();  // the last write, of the rest, ends with the copy
            for (off_t at : writeEnds) EXPECT_EQ(at % static_cast<off_t>(piece), 0) << "a write ending at " << at;
        }
        EXPECT_EQ(SeamCalls(SeamOp::SysReadAt) > 0, c.readAgain);
        close(original);
        close(copy);
    }
    SeamReset();
}

}  // namespace
