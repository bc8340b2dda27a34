// SPDX-License-Identifier: ISC
// Fixed-capacity texts. The scans go through memchr and memmem and the shifts through memmove,
// because FindText and FindChar run on every line of the rewritten files; numbers through
// std::to_chars.
#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace {

// Positions 0..65534 can be reported; 65535 is NotFound itself.
constexpr std::size_t positionLimit = NotFound;

constexpr unsigned minimumBase = 2;
constexpr unsigned maximumBase = 16;
constexpr std::uint64_t maximumNumber = 4294967295u;

// Value of a digit after upper-casing (0..9, A..F = 10..15), or maximumBase for any other byte.
unsigned DigitValue(char character) {
    if (character >= '0' && character <= '9') return static_cast<unsigned>(character - '0');
    if (character >= 'A' && character <= 'F') return static_cast<unsigned>(character - 'A') + 10u;
    return maximumBase;
}

}  // namespace

std::size_t TextLength(std::span<const char> text) {
    if (text.empty()) return 0;
    const void* terminator = std::memchr(text.data(), 0, text.size());
    if (terminator == nullptr) return text.size();
    return static_cast<std::size_t>(static_cast<const char*>(terminator) - text.data());
}

void ToUpperCase(std::span<char> text) {
    for (char& character : text) {
        if (character == 0) return;
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
}

void CopyText(std::span<char> destination, std::span<const char> source) {
    const std::size_t length = std::min(TextLength(source), destination.size());
    if (length > 0) std::memmove(destination.data(), source.data(), length);
    if (length < destination.size()) destination[length] = 0;
}

void AppendText(std::span<char> destination, std::span<const char> source) {
    // A full destination yields an empty tail, so CopyText leaves it as it is.
    CopyText(destination.subspan(TextLength(destination)), source);
}

TextPosition FindText(std::span<const char> text, std::span<const char> pattern) {
    const std::size_t textLength = TextLength(text);
    const std::size_t patternLength = TextLength(pattern);
    if (patternLength == 0 || patternLength > textLength) return NotFound;

    // Only where a match can start at 0..65534: one that starts at 65535 or later has no position.
    const std::size_t searched = std::min(textLength, positionLimit - 1 + patternLength);
    // memmem prepares its search before it looks (some 140 instructions): a line without the
    // pattern's first character, the common case, is passed over by memchr alone, and a match at
    // that first candidate, such as the marker line's, is taken by one memcmp.
    const char* const begin = text.data();
    const auto* candidate = static_cast<const char*>(std::memchr(begin, pattern[0], searched - patternLength + 1));
    if (candidate == nullptr) return NotFound;
    if (std::memcmp(candidate, pattern.data(), patternLength) == 0) return static_cast<TextPosition>(candidate - begin);
    const std::size_t start = static_cast<std::size_t>(candidate - begin) + 1;
    const void* hit = memmem(begin + start, searched - start, pattern.data(), patternLength);
    if (hit == nullptr) return NotFound;
    return static_cast<TextPosition>(static_cast<const char*>(hit) - begin);
}

TextPosition FindChar(std::span<const char> text, char character) {
    if (character == 0) return NotFound;
    const std::size_t searched = std::min(TextLength(text), positionLimit);
    if (searched == 0) return NotFound;
    const void* hit = std::memchr(text.data(), character, searched);
    if (hit == nullptr) return NotFound;
    return static_cast<TextPosition>(static_cast<const char*>(hit) - text.data());
}

void DeleteChars(std::span<char> text, std::size_t position, std::size_t count) {
    const std::size_t length = TextLength(text);
    if (count == 0 || position >= length) return;
    if (count >= length - position) {
        text[position] = 0;
        return;
    }
    const std::size_t kept = length - position - count;
    std::memmove(text.data() + position, text.data() + position + count, kept);
    text[position + kept] = 0;
}

void InsertText(std::span<char> destination, std::span<const char> source, std::size_t position) {
    const std::size_t capacity = destination.size();
    const std::size_t length = TextLength(destination);
    const std::size_t inserted = TextLength(source);
    position = std::min(position, length);
    if (inserted == 0 || position >= capacity) return;

    // The combined text is destination[0, position) + source + destination[position, length);
    // the buffer keeps its first capacity characters.
    const std::size_t sourceEnd = position + inserted;
    if (sourceEnd < capacity) {
        const std::size_t moved = std::min(length - position, capacity - sourceEnd);
        std::memmove(destination.data() + sourceEnd, destination.data() + position, moved);
    }
    std::memmove(destination.data() + position, source.data(), std::min(inserted, capacity - position));
    if (length + inserted < capacity) destination[length + inserted] = 0;
}

std::uint32_t TextToNumber(std::span<char> text, unsigned base, bool& success) {
    success = true;
    ToUpperCase(text);
    base = std::clamp(base, minimumBase, maximumBase);

    const std::size_t length = TextLength(text);
    std::size_t index = 0;
    if (length > 0 && (text[0] == '+' || text[0] == '-')) index = 1;
    if (index == length) success = false;

    // The value wraps like unsigned 32-bit arithmetic once it overflows; it is then meaningless,
    // and success is already false.
    std::uint64_t value = 0;
    for (; index < length; ++index) {
        const unsigned digit = DigitValue(text[index]);
        if (digit >= base) {
            success = false;
            break;
        }
        value = value * base + digit;
        if (value > maximumNumber) {
            success = false;
            value &= maximumNumber;
        }
    }
    if (length > 0 && text[0] == '-') success = false;
    return static_cast<std::uint32_t>(value);
}

void TrimTrailingBlanks(std::span<char> text) {
    std::size_t length = TextLength(text);
    while (length > 0 && text[length - 1] == ' ') text[--length] = 0;
}

std::size_t NumberToText(std::uint32_t value, unsigned base, std::span<char> digits) {
    base = std::clamp(base, minimumBase, maximumBase);
    // numberTextCapacity holds the 32 digits of the largest value in base 2, so the call cannot fail;
    // a smaller buffer gets the digits through a full one.
    std::array<char, numberTextCapacity> all;
    const std::span<char> out = digits.size() >= numberTextCapacity ? digits : std::span<char>(all);
    const char* end = std::to_chars(out.data(), out.data() + out.size(), value, static_cast<int>(base)).ptr;
    const std::size_t written = std::min(static_cast<std::size_t>(end - out.data()), digits.size());
    if (out.data() != digits.data()) std::copy_n(out.data(), written, digits.data());
    if (base > 10) {
        // The library writes the digits above 9 as a..f.
        for (char& digit : digits.first(written)) {
            if (digit >= 'a') digit = static_cast<char>(digit - 'a' + 'A');
        }
    }
    return written;
}

void ChangeExtension(std::span<char> name, std::span<const char> extension) {
    std::size_t length = TextLength(name);

    // Only "/" separates components on this system; a dot before the last one belongs to a directory.
    for (std::size_t index = length; index > 0 && name[index - 1] != '/'; --index) {
        if (name[index - 1] == '.') {
            length = index - 1;
            name[length] = 0;
            break;
        }
    }

    if (length >= name.size()) return;
    name[length] = '.';
    ++length;
    const bool hasText = !extension.empty() && static_cast<unsigned char>(extension[0]) > ' ';
    if (hasText) {
        CopyText(name.subspan(length), extension);
    } else if (length < name.size()) {
        name[length] = 0;
    }
}
