// SPDX-License-Identifier: ISC
// TextToNumber over any text of any capacity, in any base. The text is upper-cased in place and
// nothing else changes; success means a non-empty run of digits of the (clamped) base, at most one
// leading "+", and a value that fits 32 bits, which is then the value returned. Input: base,
// capacity, then the text's bytes.
#include "common/text.h"
#include "fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

unsigned DigitOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A') + 10;
    return 99;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input{data, size};
    const unsigned base = input.Byte();
    const std::size_t capacity = input.Byte();
    std::string_view bytes = input.Rest();

    std::unique_ptr<char[]> text(new char[std::max<std::size_t>(capacity, 1)]());
    std::memcpy(text.get(), bytes.data(), std::min(capacity, bytes.size()));
    std::string before(text.get(), capacity);

    bool success = false;
    std::uint32_t value = TextToNumber(std::span<char>(text.get(), capacity), base, success);

    // Upper-cased up to the terminator, untouched behind it.
    std::string after(text.get(), capacity);
    std::size_t length = std::min(before.find('\0'), capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
        char expected = before[i];
        if (i < length && expected >= 'a' && expected <= 'z') expected = static_cast<char>(expected - 'a' + 'A');
        FUZZ_CHECK(after[i] == expected);
    }

    const unsigned clamped = std::clamp(base, 2u, 16u);
    std::string_view number(after.data(), length);
    bool plus = !number.empty() && number[0] == '+';
    bool minus = !number.empty() && number[0] == '-';
    std::string_view digits = number.substr(plus || minus ? 1 : 0);
    bool allDigits = !digits.empty();
    std::uint64_t reference = 0;
    bool fits = true;
    for (char c : digits) {
        unsigned digit = DigitOf(c);
        if (digit >= clamped) {
            allDigits = false;
            break;
        }
        reference = reference * clamped + digit;
        if (reference > 0xFFFFFFFFu) {
            fits = false;
            reference &= 0xFFFFFFFFu;
        }
    }
    FUZZ_CHECK(success == (allDigits && fits && !minus));
    if (success) FUZZ_CHECK(value == reference);
    return 0;
}
