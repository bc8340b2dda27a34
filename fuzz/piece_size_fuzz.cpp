// SPDX-License-Identifier: ISC
// Both programs' rewrites of any file, in pieces of 1024 bytes and of 65536: the file each leaves
// and the reason it gives are the same in both sizes. The fuzzer's bytes stand behind a filler
// of the length asked for, so that they meet every border of the pieces. Input: the filler's
// length in units of two bytes (2 bytes), its kind (1 byte: CR LF lines, LF lines, one long line),
// then the file's own bytes.
#include "common/formatter.h"
#include "common/rewrite.h"
#include "daemon/cycle.h"
#include "fuzz_input.h"
#include "stamper/expand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t smallPieces = 1024;
constexpr char format[] = "[up %u days %2u:%2u]";
constexpr std::uint64_t msecs = 93784005;

struct Result {
    std::string bytes;
    LeftAlone why = LeftAlone::None;
};

// A scratch directory of the input's own, removed once it is done (left where a check fails).
char scratchDirectory[sizeof "/tmp/piece-size-fuzz-XXXXXX"];
std::string scratchFile;

const std::string& ScratchFile() {
    return scratchFile;
}

void MakeScratch() {
    std::memcpy(scratchDirectory, "/tmp/piece-size-fuzz-XXXXXX", sizeof scratchDirectory);
    FUZZ_CHECK(mkdtemp(scratchDirectory) != nullptr);
    scratchFile = std::string(scratchDirectory) + "/sig.txt";
}

void RemoveScratch() {
    FUZZ_CHECK(unlink(scratchFile.c_str()) == 0 || errno == ENOENT);
    FUZZ_CHECK(rmdir(scratchDirectory) == 0);
}

void Put(const std::string& bytes) {
    int fd = open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(close(fd) == 0);
}

std::string Read() {
    std::string bytes;
    if (FILE* file = std::fopen(ScratchFile().c_str(), "rb")) {
        char piece[4096];
        std::size_t got = 0;
        while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) bytes.append(piece, got);
        std::fclose(file);
    }
    return bytes;
}

Rewrite rewrite;
DaemonConfig config;
char line[lineCapacity];

Result Stamp(const std::string& input, std::size_t pieceSize) {
    Put(input);
    rewrite.pieceSize = pieceSize;
    const std::string& name = ScratchFile();
    const RewriteFailure failure = ExpandFile(rewrite, std::span<const char>(name.c_str(), name.size() + 1), format, msecs);
    return {Read(), failure.why};
}

Result Cycle(const std::string& input, std::size_t pieceSize) {
    Put(input);
    rewrite.pieceSize = pieceSize;
    Refusal refusal;
    const UptimeParts parts{5, 4, 3, 2, 1};
    const bool replaced = RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal);
    return {Read(), replaced ? LeftAlone::None : rewrite.failure.why};
}

void ExpectSame(const Result& small, const Result& large) {
    FUZZ_CHECK(small.why == large.why);
    FUZZ_CHECK(small.bytes == large.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MakeScratch();
    zeroFill = true;
    std::strcpy(config.messageText, "Up for %u days");
    std::strcpy(config.idString, "Up for");
    std::strcpy(config.fileNames[0], ScratchFile().c_str());
    config.fileCount = 1;

    FuzzInput input{data, size};
    const std::size_t fillerLength = 2 * static_cast<std::size_t>(input.Word());
    const char* const rows[] = {"a line that the copy keeps\r\n", "a line with a lone line feed\n", "y"};
    const std::string row = rows[input.Byte() % 3];
    std::string text;
    while (text.size() + row.size() <= fillerLength) text += row;
    text.append(fillerLength - text.size(), 'x');
    text += input.Rest();

    ExpectSame(Stamp(text, smallPieces), Stamp(text, copyPieceSize));
    ExpectSame(Cycle(text, smallPieces), Cycle(text, copyPieceSize));
    RemoveScratch();
    return 0;
}
