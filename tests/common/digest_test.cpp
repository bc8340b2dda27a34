// SPDX-License-Identifier: ISC
#include "common/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::uint64_t DigestInPieces(const std::string& bytes, std::size_t piece) {
    Digest digest;
    DigestStart(digest);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        DigestAdd(digest, std::span<const char>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    return DigestValue(digest);
}

// The same bytes give the same digest however they are cut; a byte changed anywhere, a byte more
// (a zero byte too) or one less gives another.
TEST(Digest, TellsBytesNotPieces) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 7 + 3);
    const std::uint64_t whole = DigestInPieces(text, text.size());
    for (std::size_t piece : {1u, 7u, 31u, 32u, 33u, 1024u}) EXPECT_EQ(DigestInPieces(text, piece), whole) << piece;

    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string changed = text;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_NE(DigestInPieces(changed, 64), whole) << "byte " << at;
    }
    EXPECT_NE(DigestInPieces(text + '\0', 64), whole);
    EXPECT_NE(DigestInPieces(text.substr(1), 64), whole);
    EXPECT_NE(DigestInPieces("", 1), DigestInPieces(std::string(1, '\0'), 1));
}

}  // namespace
