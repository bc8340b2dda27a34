// SPDX-License-Identifier: ISC
#include "common/digest.h"

#include <algorithm>
#include <cstring>

namespace {

// Four lanes of 64-bit multiply-and-rotate rounds over eight bytes each, then an avalanche: the
// construction of XXH64. libxxhash would be a third library in two statically linked programs for
// no gain: over 64 KB pieces of 16 MB of text (bench/digest_bench.cpp, one core of an AMD EPYC)
// this digest takes 20.1 GB/s, the library's XXH64 20.6 GB/s and its XXH3 18.8 GB/s, while the
// second read that the digest serves reads 16.6 GB/s from the page cache.
constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;

// The count must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined
// for a 64-bit value.
constexpr std::uint64_t RotateLeft(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

constexpr std::uint64_t Round(std::uint64_t lane, std::uint64_t word) {
    return RotateLeft(lane + word * prime2, 31) * prime1;
}

// Copied rather than read through a cast pointer, since a caller's piece may start at any address,
// aligned or not.
std::uint64_t Word(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);  // the machine's order: the digest is never stored
    return word;
}

void Block(Digest& digest, const unsigned char* block) {
    for (int lane = 0; lane < 4; ++lane) digest.lanes[lane] = Round(digest.lanes[lane], Word(block + 8 * lane));
}

}  // namespace

// Must come before the first DigestAdd, because the lanes have no initial values of their own.
void DigestStart(Digest& digest) {
    digest.lanes[0] = prime1 + prime2;
    digest.lanes[1] = prime2;
    digest.lanes[2] = 0;
    digest.lanes[3] = 0 - prime1;
    digest.length = 0;
    digest.pendingCount = 0;
}

// Between calls pendingCount stays below 32. Pieces of 20 and then 50 bytes: 12 of the 50 complete
// the pending block, 32 are mixed straight from the caller's memory and 6 are kept.
void DigestAdd(Digest& digest, std::span<const char> bytes) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    digest.length += left;
    if (digest.pendingCount > 0) {
        std::size_t part = std::min(left, digestBlock - digest.pendingCount);
        std::memcpy(digest.pending + digest.pendingCount, at, part);
        digest.pendingCount += part;
        at += part;
        left -= part;
        // The piece is used up here; going on would set pendingCount to 0 and lose the bytes
        // gathered so far.
        if (digest.pendingCount < digestBlock) return;
        Block(digest, digest.pending);
        digest.pendingCount = 0;
    }
    for (; left >= digestBlock; at += digestBlock, left -= digestBlock) Block(digest, at);
    std::memcpy(digest.pending, at, left);
    digest.pendingCount = left;
}

std::uint64_t DigestValue(const Digest& digest) {
    std::uint64_t value = RotateLeft(digest.lanes[0], 1) + RotateLeft(digest.lanes[1], 7) +
                          RotateLeft(digest.lanes[2], 12) + RotateLeft(digest.lanes[3], 18);
    for (std::uint64_t lane : digest.lanes) value = (value ^ Round(0, lane)) * prime1 + prime4;
    value += digest.length;
    std::size_t at = 0;
    // With 21 bytes pending, two words cover bytes 0 to 15 and the loop below takes the last five
    // singly.
    for (; at + 8 <= digest.pendingCount; at += 8) {
        value = RotateLeft(value ^ Round(0, Word(digest.pending + at)), 27) * prime1 + prime4;
    }
    for (; at < digest.pendingCount; ++at) value = RotateLeft(value ^ (std::uint64_t{digest.pending[at]} * prime5), 11) * prime1;
    // Multiplication carries changes only towards higher bits; the right shifts bring them back
    // down to the low ones.
    value ^= value >> 33;
    value *= prime2;
    value ^= value >> 29;
    value *= prime3;
    value ^= value >> 32;
    return value;
}
