// SPDX-License-Identifier: ISC
// ChangeExtension over any name and any extension, each of any capacity. The result is the name
// without the extension of its last component, a dot and the extension's text (the dot alone for an
// extension that begins with a blank or a control character), cut at the capacity; a full name
// without an extension stays as it is. Nothing is written beyond the capacity. Input: name
// capacity, extension capacity, the extension's bytes, then the name's bytes.
#include "common/text.h"
#include "fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string TextOf(const char* text, std::size_t capacity) {
    const void* zero = std::memchr(text, 0, capacity);
    return std::string(text, zero == nullptr ? capacity : static_cast<std::size_t>(static_cast<const char*>(zero) - text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input{data, size};
    const std::size_t capacity = input.Byte();
    const std::size_t extensionCapacity = input.Byte() % 32;
    std::string_view extensionBytes = input.Bytes(extensionCapacity);
    std::string_view nameBytes = input.Rest();

    // Allocations of exactly their capacity: a write beyond one is reported.
    std::unique_ptr<char[]> name(new char[std::max<std::size_t>(capacity, 1)]());
    std::memcpy(name.get(), nameBytes.data(), std::min(capacity, nameBytes.size()));
    std::unique_ptr<char[]> extension(new char[std::max<std::size_t>(extensionCapacity, 1)]());
    std::memcpy(extension.get(), extensionBytes.data(), extensionBytes.size());

    const std::string original = TextOf(name.get(), capacity);
    const std::string ext = TextOf(extension.get(), extensionCapacity);
    std::size_t slash = original.rfind('/');
    std::size_t dot = original.rfind('.');
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string expected;
    if (!hasExtension && original.size() == capacity) {
        expected = original;
    } else {
        bool hasText = extensionCapacity > 0 && static_cast<unsigned char>(extension[0]) > ' ';
        expected = (hasExtension ? original.substr(0, dot) : original) + "." + (hasText ? ext : "");
        expected = expected.substr(0, capacity);
    }

    ChangeExtension(std::span<char>(name.get(), capacity), std::span<const char>(extension.get(), extensionCapacity));
    FUZZ_CHECK(TextOf(name.get(), capacity) == expected);
    FUZZ_CHECK(expected.size() <= capacity);
    return 0;
}
