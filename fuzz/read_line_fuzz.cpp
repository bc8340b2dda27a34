// SPDX-License-Identifier: ISC
// ReadLine over any bytes, with any line capacity and any stream-buffer size (sizes outside 2 to
// 65536 are refused, and the file is read unbuffered). Every call is compared with a plain model of
// the line rules: a line ends at LF, a Ctrl-Z ends it too (and, at the start of a line, the file),
// CR is dropped, and a full buffer returns the piece read so far. Input: line capacity (2 bytes),
// stream-buffer size (2 bytes), then the file's bytes.
#include "common/line_file.h"
#include "fuzz_input.h"

#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr char ctrlZ = 0x1A;

struct Piece {
    std::string text;
    bool endOfFile = false;
    bool ctrlZ = false;
};

// The next line by the rules, from position on.
Piece ModelReadLine(std::string_view bytes, std::size_t& position, std::size_t capacity) {
    Piece piece;
    while (piece.text.size() < capacity) {
        if (position == bytes.size()) {
            piece.endOfFile = piece.text.empty();
            return piece;
        }
        char c = bytes[position++];
        if (c == '\r') continue;
        if (c == '\n') return piece;
        if (c == ctrlZ) {
            piece.ctrlZ = true;
            piece.endOfFile = piece.text.empty();
            return piece;
        }
        piece.text.push_back(c);
    }
    return piece;
}

std::string WithoutLineBytes(std::string_view bytes) {
    std::string kept;
    for (char c : bytes) {
        if (c != '\r' && c != '\n' && c != ctrlZ) kept.push_back(c);
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input{data, size};
    const std::size_t capacity = 1 + static_cast<std::size_t>(input.Word());
    const std::size_t streamSize = input.Word();
    std::string_view bytes = input.Rest();

    int fd = memfd_create("line-file", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);

    LineFile file;
    AdoptDescriptor(file, fd, FileAccess::Read);
    std::unique_ptr<char[]> stream(new char[std::max<std::size_t>(streamSize, 1)]);
    const bool buffered = streamSize >= minStreamBuffer && streamSize <= maxStreamBuffer;
    FUZZ_CHECK(AssignBuffer(file, std::span<char>(stream.get(), streamSize)) == buffered);

    // The line buffer is an allocation of exactly its capacity: a write beyond it is reported.
    std::unique_ptr<char[]> line(new char[capacity]);
    std::memset(line.get(), 0x7F, std::min(capacity, bytes.size() + 1));  // no line is longer than the file
    std::size_t position = 0;
    std::string joined;
    Piece expected;
    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls <= bytes.size() + 1);  // every call that yields a line consumes a byte
        bool more = ReadLine(file, std::span<char>(line.get(), capacity));
        expected = ModelReadLine(bytes, position, capacity);
        FUZZ_CHECK(more == !expected.endOfFile);
        FUZZ_CHECK(file.stoppedAtCtrlZ == expected.ctrlZ);
        FUZZ_CHECK(file.lineLength == expected.text.size());
        FUZZ_CHECK(file.lineLength <= capacity);
        FUZZ_CHECK(std::memcmp(line.get(), expected.text.data(), file.lineLength) == 0);
        if (file.lineLength < capacity) FUZZ_CHECK(line[file.lineLength] == '\0');
        std::memset(line.get(), 0x7F, std::min(capacity, file.lineLength + 1));  // so no stale terminator helps
        if (!more) break;
        joined += expected.text;
    }
    // The pieces joined are the bytes read without their CRs, LFs and Ctrl-Zs; a Ctrl-Z that begins
    // a line stops the reading, and whether text follows it is known.
    FUZZ_CHECK(joined == WithoutLineBytes(bytes.substr(0, position)));
    FUZZ_CHECK(MoreToRead(file) == (position < bytes.size()));
    if (!expected.ctrlZ) FUZZ_CHECK(position == bytes.size());
    FUZZ_CHECK(!file.source.failed);
    FUZZ_CHECK(Close(file));
    return 0;
}
