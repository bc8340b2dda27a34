// SPDX-License-Identifier: ISC
// The stamper's expansion of one line with any message: FindKeyword finds the first occurrence of
// the keyword in any letter case, and ReplaceKeyword puts the message in its place when the result
// is shorter than the line's capacity (a line that fills it would be refused by the next run), and
// otherwise leaves the line byte for byte as it was. Input: line capacity (2 bytes), message
// capacity (2 bytes), the message's bytes, then the line's bytes.
#include "common/text.h"
#include "fuzz_input.h"
#include "stamper/expand.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::string_view keyword = "UPTIMEMESSAGE";
constexpr std::size_t largestMessage = 600;

std::string TextOf(const char* text, std::size_t capacity) {
    const void* zero = std::memchr(text, 0, capacity);
    return std::string(text, zero == nullptr ? capacity : static_cast<std::size_t>(static_cast<const char*>(zero) - text));
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::size_t ModelFind(const std::string& line) {
    for (std::size_t start = 0; start + keyword.size() <= line.size() && start < NotFound; ++start) {
        bool match = true;
        for (std::size_t i = 0; i < keyword.size() && match; ++i) match = Upper(line[start + i]) == keyword[i];
        if (match) return start;
    }
    return NotFound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input{data, size};
    const std::size_t capacity = 1 + static_cast<std::size_t>(input.Word() % lineCapacity);
    const std::size_t messageSize = input.Word() % (largestMessage + 1);
    std::string_view messageBytes = input.Bytes(messageSize);
    std::string_view lineBytes = input.Rest();

    std::unique_ptr<char[]> line(new char[capacity]());
    std::memcpy(line.get(), lineBytes.data(), std::min(capacity, lineBytes.size()));
    std::unique_ptr<char[]> message(new char[std::max<std::size_t>(messageSize, 1)]());
    std::memcpy(message.get(), messageBytes.data(), messageBytes.size());
    const std::string original(line.get(), capacity);
    const std::string text = TextOf(line.get(), capacity);

    std::uint16_t position = FindKeyword(std::span<const char>(line.get(), text.size()));
    FUZZ_CHECK(position == ModelFind(text));
    if (position == NotFound) return 0;

    const std::string messageText = TextOf(message.get(), messageSize);
    const std::string expected = text.substr(0, position) + messageText + text.substr(position + keyword.size());
    bool replaced = ReplaceKeyword(std::span<char>(line.get(), capacity), position,
                                   std::span<const char>(message.get(), messageSize));
    FUZZ_CHECK(replaced == (expected.size() < capacity));
    if (replaced) {
        FUZZ_CHECK(TextOf(line.get(), capacity) == expected);
    } else {
        FUZZ_CHECK(std::string(line.get(), capacity) == original);
    }
    return 0;
}
