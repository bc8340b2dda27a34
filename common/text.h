// SPDX-License-Identifier: ISC
// Fixed-capacity texts: a character array passed with its capacity, holding the bytes before its
// first zero byte (or all of them). Every writer stays within the capacity and cuts what does not fit;
// a result of exactly the capacity has no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

using TextPosition = std::uint16_t;
inline constexpr TextPosition NotFound = 65535;

// The two sizes of the programs' fixed texts. A short text holds a message, the stamper's message
// format, the daemon's marker text or a line of its configuration; a name holds a file's name (and
// the daemon's message format, which is kept in a name's room).
inline constexpr std::size_t shortTextCapacity = 256;
inline constexpr std::size_t nameCapacity = 260;

// Number of characters before the first zero byte, or the capacity.
std::size_t TextLength(std::span<const char> text);

// Letters a..z become A..Z up to the terminator or the capacity; every other byte stays.
void ToUpperCase(std::span<char> text);

// The destination receives the source text, cut at the destination's capacity.
void CopyText(std::span<char> destination, std::span<const char> source);

// The source text goes behind the destination's text, cut at the capacity. A destination that is
// already full (no terminator) stays as it is.
void AppendText(std::span<char> destination, std::span<const char> source);

// Position of the first occurrence of the pattern's text (exact bytes); NotFound when there is none,
// when the pattern is longer than the text, and when the pattern is empty.
TextPosition FindText(std::span<const char> text, std::span<const char> pattern);

// Position of the first occurrence of the character; NotFound otherwise. A zero is never found.
TextPosition FindChar(std::span<const char> text, char character);

// Removes count characters from the position on; cuts the text at the position when fewer follow.
// Nothing happens for count 0 or a position at or behind the end.
void DeleteChars(std::span<char> text, std::size_t position, std::size_t count);

// Puts the source text into the destination at the position (behind the end counts as the end);
// what would land at or beyond the capacity is dropped. The source must not lie inside the
// destination, since the destination's rest moves before the source is read.
void InsertText(std::span<char> destination, std::span<const char> source, std::size_t position);

// Unsigned 32-bit number written in the text, in a base clamped to 2..16. The text is upper-cased in
// place. success is false for an empty text, a sign alone, a leading "-", a character that is not a
// digit of the base (a blank included) and a value above 4294967295.
std::uint32_t TextToNumber(std::span<char> text, unsigned base, bool& success);

// Removes the blanks at the end of the text.
void TrimTrailingBlanks(std::span<char> text);

// Writes the value's digits in a base clamped to 2..16 (A..F above 9), without leading zeros and
// without a terminator, at the start of the buffer; returns their number. A buffer of
// numberTextCapacity holds any value; a smaller one gets the leading digits that fit.
inline constexpr std::size_t numberTextCapacity = 32;
std::size_t NumberToText(std::uint32_t value, unsigned base, std::span<char> digits);

// Replaces the extension of the name's last component (what follows its last "/") by the extension,
// or adds "." and the extension when it has none. An extension whose first character is not above
// the blank adds the dot alone. The result is cut at the capacity.
void ChangeExtension(std::span<char> name, std::span<const char> extension);

// A literal as a span that includes its terminator, for the calls that read a text up to its
// zero byte: WithTerminator("UPTIMEMESSAGE").
template <std::size_t N>
constexpr std::span<const char> WithTerminator(const char (&text)[N]) {
    return std::span<const char>(text, N);
}

// A literal as a span of its characters alone, for the calls that copy exactly the span's bytes.
template <std::size_t N>
constexpr std::span<const char> WithoutTerminator(const char (&text)[N]) {
    return std::span<const char>(text, N - 1);
}
