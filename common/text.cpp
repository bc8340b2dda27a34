// SPDX-License-Identifier: ISC
// Fixed-capacity texts. The scans go through std::memchr and std::memcmp and the shifts through
// std::memmove, because FindText and FindChar run on every line of the rewritten files.
#include "common/text.h"

#include <algorithm>
#include <array>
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

    // Start positions 0..lastStart; a match that starts at 65535 or later has no position to report.
    const std::size_t lastStart = std::min(textLength - patternLength, positionLimit - 1);
    const char first = pattern[0];
    const char* const begin = text.data();
    std::size_t start = 0;
    while (start <= lastStart) {
        const void* hit = std::memchr(begin + start, first, lastStart - start + 1);
        if (hit == nullptr) return NotFound;
        start = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
        if (std::memcmp(begin + start + 1, pattern.data() + 1, patternLength - 1) == 0) {
            return static_cast<TextPosition>(start);
        }
        ++start;
    }
    return NotFound;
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
    static constexpr char digitChars[] = "0123456789ABCDEF";
    base = std::clamp(base, minimumBase, maximumBase);
    std::array<char, numberTextCapacity> reversed;
    std::size_t count = 0;
    do {
        reversed[count++] = digitChars[value % base];
        value /= base;
    } while (value != 0);
    const std::size_t written = std::min(count, digits.size());
    for (std::size_t i = 0; i < written; ++i) digits[i] = reversed[count - 1 - i];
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
