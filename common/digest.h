// SPDX-License-Identifier: ISC
// A digest of a stream of bytes, taken as they pass in pieces of any size, none of them kept: the
// same bytes give the same digest however they were cut, and bytes that differ give another
// (accidentally equal digests are as rare as 1 in 2^64). Not proof against a forger; it tells a
// rewrite whether a second read of a file met the bytes of the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t digestBlock = 32;

struct Digest {
    std::uint64_t lanes[4];
    std::uint64_t length = 0;               // bytes taken in
    unsigned char pending[digestBlock];     // the bytes of a block not yet complete
    std::size_t pendingCount = 0;
};

void DigestStart(Digest& digest);
void DigestAdd(Digest& digest, std::span<const char> bytes);
// The digest of every byte taken in since DigestStart (the length included); the state stays as it is.
[[nodiscard]] std::uint64_t DigestValue(const Digest& digest);
