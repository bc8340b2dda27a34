// SPDX-License-Identifier: ISC
// The copy's pieces are a matter of speed only: the same inputs rewritten in pieces of 1024 bytes
// and of 65536 give the same file, byte for byte, and the same reason where a file is left. Both
// line rules run over the golden inputs, the fuzz seeds, and files built so that a line end, a
// lone CR, a Ctrl-Z, a keyword or a marker falls on every side of a piece's border, the longest
// line's border included.
#include "common/formatter.h"
#include "common/rewrite.h"
#include "daemon/cycle.h"
#include "scratch.h"
#include "stamper/expand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t smallPieces = 1024;
constexpr char format[] = "[up %u days %2u:%2u]";
constexpr std::uint64_t msecs = 93784005;

struct Result {
    std::string bytes;
    LeftAlone why = LeftAlone::None;
    bool operator==(const Result&) const = default;
};

class PieceSizes : public ::testing::Test {
protected:
    void SetUp() override {
        zeroFill = true;
        std::memset(&config, 0, sizeof config);
        std::strcpy(config.messageText, "Up for %u days");
        std::strcpy(config.idString, "Up for");
        std::strcpy(config.fileNames[0], path.c_str());
        config.fileCount = 1;
    }

    Result Stamp(const std::string& input, std::size_t pieceSize) {
        scratch::WriteBytes(path, input);
        rewrite.pieceSize = pieceSize;
        const RewriteFailure failure =
            ExpandFile(rewrite, std::span<const char>(path.c_str(), path.size() + 1), format, msecs);
        return {scratch::ReadBytes(path), failure.why};
    }

    Result Cycle(const std::string& input, std::size_t pieceSize) {
        scratch::WriteBytes(path, input);
        rewrite.pieceSize = pieceSize;
        Refusal refusal;
        const bool replaced = RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal);
        return {scratch::ReadBytes(path), replaced ? LeftAlone::None : rewrite.failure.why};
    }

    // Both rules, in both sizes of pieces; false at the first difference.
    bool SameInBothSizes(const std::string& input) {
        const Result stamped = Stamp(input, copyPieceSize);
        const Result cycled = Cycle(input, copyPieceSize);
        const bool same = Stamp(input, smallPieces) == stamped && Cycle(input, smallPieces) == cycled;
        EXPECT_TRUE(same) << "the stamp left it " << ReasonText(stamped.why) << ", the cycle "
                          << ReasonText(cycled.why) << ", in 64 KB pieces";
        return same;
    }

    scratch::TempDir dir;
    const std::string path = dir.Path() + "/sig.txt";
    DaemonConfig config;
    UptimeParts parts{5, 4, 3, 2, 1};
    Rewrite rewrite;
    std::vector<char> lineStorage = std::vector<char>(lineCapacity);
    std::span<char> line{lineStorage};
};

TEST_F(PieceSizes, GoldenInputsAndFuzzSeeds) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(TEST_DATA_DIR)) {
        if (entry.path().extension() == ".in") inputs.push_back(entry.path());
    }
    for (const auto& corpus : fs::directory_iterator(FUZZ_CORPUS_DIR)) {
        for (const auto& seed : fs::directory_iterator(corpus.path())) inputs.push_back(seed.path());
    }
    ASSERT_GT(inputs.size(), 10u);
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        if (!SameInBothSizes(scratch::ReadBytes(input))) return;
    }
}

// Text of exactly the length, made of the kind of lines asked for; the last one is left open so
// that what follows it starts at the length.
std::string Filler(std::size_t length, const std::string& row) {
    std::string text;
    while (text.size() + row.size() <= length) text += row;
    text.append(length - text.size(), 'x');
    return text;
}

TEST_F(PieceSizes, EveryBorder) {
    struct Rows { const char* name; std::string row; };
    const Rows rows[] = {
        {"CR LF lines, held back up to the border", "a line of a signature that a copy keeps as it is\r\n"},
        {"LF lines, the copy differs from the start", "a line with a lone line feed\n"},
        {"one long line, up to the longest a copy holds", "y"},
    };
    const std::string marks[] = {"\n", "\r\n", "\r", "\x1A", "\r\x1A", "UPTIMEMESSAGE\r\n", "Up for ever\r\n",
                                 std::string(1, '\0')};
    const std::size_t borders[] = {smallPieces, lineCapacity, copyPieceSize, 2 * copyPieceSize};
    for (std::size_t border : borders) {
        for (const Rows& rowKind : rows) {
            for (const std::string& mark : marks) {
                for (std::size_t before = border - 2; before <= border + 1; ++before) {
                    SCOPED_TRACE("border " + std::to_string(border) + ", mark at " + std::to_string(before) +
                                 ", mark starting with byte " + std::to_string(static_cast<unsigned char>(mark[0])) +
                                 ", " + rowKind.name);
                    const std::string start = Filler(before, rowKind.row) + mark;
                    // The file ends at the mark, and the file goes on behind it.
                    if (!SameInBothSizes(start)) return;
                    if (!SameInBothSizes(start + "more text\r\nUPTIMEMESSAGE and Up for\nend")) return;
                }
            }
        }
    }
}

}  // namespace
