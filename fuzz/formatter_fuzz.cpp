// SPDX-License-Identifier: ISC
// The message formatter over any format text, any work buffer size and any argument entries, of
// any count and any size. Input: work capacity (2 bytes), flags (1: zero fill), entry count, then
// per entry its size (2 bytes) and its bytes, then the format text.
#include "common/formatter.h"
#include "fuzz_input.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t largestWork = 600;
constexpr std::size_t largestEntry = 600;
constexpr std::size_t mostEntries = 8;

std::size_t calls = 0;
std::size_t receivedCapacity = 0;
std::array<char, formatBufferCapacity> received;

void Collect(std::span<const char> text) {
    ++calls;
    receivedCapacity = text.size();
    std::memcpy(received.data(), text.data(), std::min(text.size(), received.size()));
}

std::size_t LengthOf(std::span<const char> text) {
    const void* zero = std::memchr(text.data(), 0, text.size());
    return zero == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(zero) - text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input{data, size};
    const std::size_t capacity = 1 + input.Word() % largestWork;
    zeroFill = (input.Byte() & 1) != 0;
    const std::size_t count = input.Byte() % (mostEntries + 1);

    // Each value lives in an allocation of exactly its size, so a read beyond it is reported.
    std::vector<std::unique_ptr<unsigned char[]>> values;
    std::vector<FormatArgument> arguments;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t entrySize = static_cast<std::uint16_t>(input.Word() % (largestEntry + 1));
        std::string_view bytes = input.Bytes(entrySize);
        values.emplace_back(new unsigned char[entrySize]());
        std::memcpy(values.back().get(), bytes.data(), bytes.size());
        arguments.push_back({entrySize, values.back().get()});
    }
    std::string_view rest = input.Rest();
    std::unique_ptr<char[]> format(new char[rest.size()]);
    std::memcpy(format.get(), rest.data(), rest.size());
    std::span<const char> formatSpan(format.get(), rest.size());

    // Twice, over work buffers of different garbage: the result depends on the input alone.
    std::unique_ptr<char[]> first(new char[capacity]);
    std::unique_ptr<char[]> second(new char[capacity]);
    std::memset(first.get(), 0x5A, capacity);
    std::memset(second.get(), 0xA5, capacity);
    ::formatText(std::span<char>(first.get(), capacity), formatSpan, arguments);
    ::formatText(std::span<char>(second.get(), capacity), formatSpan, arguments);
    const std::size_t length = LengthOf(std::span<const char>(first.get(), capacity));
    FUZZ_CHECK(length == LengthOf(std::span<const char>(second.get(), capacity)));
    FUZZ_CHECK(std::memcmp(first.get(), second.get(), length) == 0);

    // A format without conversions and escapes is copied as it stands, cut at the capacity.
    const std::size_t formatLength = LengthOf(formatSpan);
    std::string_view plain(format.get(), formatLength);
    if (plain.find_first_of("%\\") == std::string_view::npos) {
        FUZZ_CHECK(length == std::min(formatLength, capacity));
        FUZZ_CHECK(std::memcmp(first.get(), format.get(), length) == 0);
    }

    // The five-entry call hands its whole work buffer to the output procedure, once.
    if (arguments.size() >= 5) {
        ConsoleOutputProc saved = consoleOutput;
        consoleOutput = Collect;
        calls = 0;
        formatMessage(formatSpan, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]);
        consoleOutput = saved;
        FUZZ_CHECK(calls == 1);
        FUZZ_CHECK(receivedCapacity == formatBufferCapacity);
        std::array<char, formatBufferCapacity> direct;
        ::formatText(direct, formatSpan, std::span<const FormatArgument>(arguments).first(5));
        const std::size_t messageLength = LengthOf(received);
        FUZZ_CHECK(messageLength == LengthOf(direct));
        FUZZ_CHECK(std::memcmp(received.data(), direct.data(), messageLength) == 0);
    }
    return 0;
}
