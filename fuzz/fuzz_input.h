// SPDX-License-Identifier: ISC
// What every fuzz target shares: the input read from the front as a few header fields and a rest,
// and the check of an invariant, which aborts (and so reports the input) when it does not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// The fuzzer's bytes, taken from the front; a field past the end reads as zero.
struct FuzzInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;

    std::uint8_t Byte() { return position < size ? data[position++] : 0; }
    std::uint16_t Word() {
        std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    // The next count bytes, or fewer at the end.
    std::string_view Bytes(std::size_t count) {
        std::size_t taken = position < size ? std::min(count, size - position) : 0;
        std::string_view bytes(reinterpret_cast<const char*>(data) + position, taken);
        position += taken;
        return bytes;
    }
    std::string_view Rest() { return Bytes(size); }
};
