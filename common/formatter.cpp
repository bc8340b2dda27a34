// SPDX-License-Identifier: ISC
// The message formatter: scans the format text once, appends plain characters and escapes, and builds
// each conversion's field text in a buffer of its own before it goes, with its fill, into the work
// buffer. Nothing is allocated; every append stops at the work buffer's capacity.
#include "common/formatter.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr char escapeMark = '\\';
constexpr char conversionMark = '%';
constexpr char leftAlignFlag = '-';
constexpr char precisionMark = '.';
constexpr char blank = ' ';
constexpr char zeroDigit = '0';

constexpr char tabCharacter = 9;
constexpr char carriageReturn = 13;
constexpr char lineFeed = 10;
constexpr char escapeCharacter = 27;
constexpr char ctrlZ = 26;
constexpr char formFeed = 12;
constexpr char backspace = 8;

// Width, precision and the digit escape are each at most three decimal digits (0 to 999).
constexpr unsigned numberDigitLimit = 3;
constexpr unsigned decimalBase = 10;
constexpr unsigned hexadecimalBase = 16;
constexpr unsigned defaultPrecision = 5;
constexpr unsigned characterCodeMask = 0xFF;

constexpr std::size_t fieldCapacity = 512;
constexpr char unacceptedSizeText[] = "????";
constexpr char trueText[] = "TRUE";
constexpr char falseText[] = "FALSE";

// ---- Work buffer and format text -------------------------------------------------------------------

// A buffer being filled, the work buffer or a field's own: length never exceeds the capacity, and
// what does not fit is dropped.
struct Appender {
    std::span<char> chars;
    std::size_t length = 0;
};

std::size_t Room(const Appender& work) { return work.chars.size() - work.length; }

void AppendChar(Appender& work, char character) {
    if (Room(work) > 0) work.chars[work.length++] = character;
}

void AppendChars(Appender& work, std::span<const char> text) {
    const std::size_t count = std::min(text.size(), Room(work));
    std::copy_n(text.data(), count, work.chars.data() + work.length);
    work.length += count;
}

void AppendRepeated(Appender& work, char character, std::size_t count) {
    count = std::min(count, Room(work));
    std::fill_n(work.chars.data() + work.length, count, character);
    work.length += count;
}

// The format text cut at its first zero byte; position is the next character to read.
struct FormatScan {
    std::span<const char> text;
    std::size_t position = 0;
};

bool AtEnd(const FormatScan& scan) { return scan.position >= scan.text.size(); }

char Take(FormatScan& scan) { return scan.text[scan.position++]; }

char Peek(const FormatScan& scan) { return scan.text[scan.position]; }

bool IsDigit(char character) { return character >= '0' && character <= '9'; }

unsigned DigitValue(char character) { return static_cast<unsigned>(character - '0'); }

// Only the ASCII letters are folded; every other byte stays as it is.
char FoldToUpper(char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
}

// Whether the text's last character may be a digit of the number being read. A width or precision
// leaves it for the conversion letter that must follow; an escape's code ends with the text.
enum class LastCharacter : bool { Left, Joins };

// Reads up to digitLimit more decimal digits onto value.
unsigned ReadDigits(FormatScan& scan, unsigned value, unsigned digitLimit, LastCharacter last = LastCharacter::Left) {
    for (unsigned count = 0; count < digitLimit; ++count) {
        const std::size_t needed = last == LastCharacter::Joins ? 1 : 2;
        const bool available = scan.position + needed <= scan.text.size();
        if (!available || !IsDigit(Peek(scan))) break;
        value = value * decimalBase + DigitValue(Take(scan));
    }
    return value;
}

bool StartsEscapeOrConversion(char character) {
    return character == escapeMark || character == conversionMark;
}

// Copies the ordinary characters up to the next backslash or "%" (or the end) in one piece.
void AppendPlainRun(Appender& work, FormatScan& scan) {
    const std::span<const char> rest = scan.text.subspan(scan.position);
    const auto runEnd = std::find_if(rest.begin(), rest.end(), StartsEscapeOrConversion);
    const auto count = static_cast<std::size_t>(runEnd - rest.begin());
    AppendChars(work, rest.first(count));
    scan.position += count;
}

// ---- Escapes -----------------------------------------------------------------------------------------

// Called with the character after the backslash still unread; at least that one character is left.
void AppendEscape(Appender& work, FormatScan& scan) {
    const char selector = Take(scan);
    if (IsDigit(selector)) {
        // Up to three digits; the end of the text ends the code.
        const unsigned code = ReadDigits(scan, DigitValue(selector), numberDigitLimit - 1, LastCharacter::Joins);
        AppendChar(work, static_cast<char>(code & characterCodeMask));
        return;
    }
    switch (FoldToUpper(selector)) {
    case 'T': AppendChar(work, tabCharacter); break;
    case 'N':
        AppendChar(work, carriageReturn);
        AppendChar(work, lineFeed);
        break;
    case 'E': AppendChar(work, escapeCharacter); break;
    case 'F': AppendChar(work, formFeed); break;
    case 'B': AppendChar(work, backspace); break;
    default: AppendChar(work, selector); break;
    }
}

// ---- Field texts -------------------------------------------------------------------------------------

// Each conversion's text is made in a buffer of its own before it goes, with its fill, into the
// work buffer.
// Digits without leading zeros; 0 gives "0".
template <unsigned base>
void AppendNumber(Appender& field, std::uint32_t value) {
    std::array<char, numberTextCapacity> digits;
    const std::size_t count = std::min(NumberToText(value, base, digits), digits.size());
    AppendChars(field, std::span<const char>(digits).first(count));
}

// ---- Argument entries --------------------------------------------------------------------------------

// The entries of one call; next is the one the following conversion consumes.
struct ArgumentList {
    std::span<const FormatArgument> entries;
    std::size_t next = 0;
};

const unsigned char* Bytes(const FormatArgument& argument) {
    return static_cast<const unsigned char*>(argument.value);
}

// The value's first size bytes as a little-endian unsigned integer; size is at most 8.
std::uint64_t ReadLittleEndian(const FormatArgument& argument) {
    constexpr unsigned bitsPerByte = 8;
    std::uint64_t value = 0;
    for (std::size_t index = argument.size; index > 0; --index) {
        value = (value << bitsPerByte) | Bytes(argument)[index - 1];
    }
    return value;
}

bool IsIntegerSize(std::uint16_t size) { return size == 1 || size == 2 || size == 4; }

std::uint32_t ReadUnsigned(const FormatArgument& argument) {
    return static_cast<std::uint32_t>(ReadLittleEndian(argument));
}

// Two's complement of the entry's own width, sign-extended.
std::int32_t ReadSigned(const FormatArgument& argument) {
    const std::uint32_t value = ReadUnsigned(argument);
    if (argument.size == 1) return static_cast<std::int8_t>(value);
    if (argument.size == 2) return static_cast<std::int16_t>(value);
    return static_cast<std::int32_t>(value);
}

// ---- Integer, address, character, text and truth conversions -----------------------------------------

template <unsigned base>
void MakeUnsignedText(Appender& field, const FormatArgument& argument) {
    if (!IsIntegerSize(argument.size)) return AppendChars(field, WithoutTerminator(unacceptedSizeText));
    AppendNumber<base>(field, ReadUnsigned(argument));
}

void MakeSignedText(Appender& field, const FormatArgument& argument) {
    if (!IsIntegerSize(argument.size)) return AppendChars(field, WithoutTerminator(unacceptedSizeText));
    const std::int32_t value = ReadSigned(argument);
    // The magnitude is taken in unsigned arithmetic so that the most negative value has one too.
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        AppendChar(field, '-');
        magnitude = 0u - magnitude;
    }
    AppendNumber<decimalBase>(field, magnitude);
}

// A far address as segment:offset; the value is only read as a number, never followed.
void MakeAddressText(Appender& field, const FormatArgument& argument) {
    constexpr std::size_t addressSize = 4;
    constexpr unsigned halfBits = 16;
    constexpr std::uint32_t offsetMask = 0xFFFF;
    if (argument.size != addressSize) return AppendChars(field, WithoutTerminator(unacceptedSizeText));
    const std::uint32_t address = ReadUnsigned(argument);
    AppendNumber<hexadecimalBase>(field, address >> halfBits);
    AppendChar(field, ':');
    AppendNumber<hexadecimalBase>(field, address & offsetMask);
}

void MakeCharacterText(Appender& field, const FormatArgument& argument) {
    if (argument.size == 0 || Bytes(argument)[0] == 0) return;
    AppendChar(field, static_cast<char>(Bytes(argument)[0]));
}

// Reads at most size bytes (and at most the field's capacity), so a value without a zero byte is safe.
void MakeStringText(Appender& field, const FormatArgument& argument) {
    const auto* chars = static_cast<const char*>(argument.value);
    const std::size_t limit = std::min<std::size_t>(argument.size, fieldCapacity);
    AppendChars(field, std::span<const char>(chars, TextLength(std::span<const char>(chars, limit))));
}

// Only a one-byte entry is a truth value; any other size gives an empty field, filled like any other.
void MakeTruthText(Appender& field, const FormatArgument& argument) {
    if (argument.size != 1) return;
    AppendChars(field, Bytes(argument)[0] != 0 ? WithoutTerminator(trueText) : WithoutTerminator(falseText));
}

// ---- Real conversion ---------------------------------------------------------------------------------

constexpr unsigned minRealDigits = 1;
constexpr unsigned maxRealDigits = 17;

// The library's scientific form of a magnitude to 17 digits: "d.dddddddddddddddde-324" at most.
constexpr std::size_t realTextCapacity = 32;

// A 4-byte entry is a single, an 8-byte entry a double; a single widens exactly.
double ReadReal(const FormatArgument& argument) {
    const std::uint64_t bits = ReadLittleEndian(argument);
    if (argument.size == sizeof(float)) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    return std::bit_cast<double>(bits);
}

// Sign position, first digit, ".", the other digits, "E" and the signed exponent without leading
// zeros. The digits are std::to_chars's, correctly rounded from the value's exact binary value (an
// exact tie to even); only the shape differs: the library writes no "." after a single digit, a
// small "e" and at least two exponent digits.
void MakeRealText(Appender& field, const FormatArgument& argument, unsigned precision) {
    static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double");
    if (argument.size != sizeof(float) && argument.size != sizeof(double)) {
        return AppendChars(field, WithoutTerminator(unacceptedSizeText));
    }
    const double value = ReadReal(argument);
    if (!std::isfinite(value)) return AppendChars(field, WithoutTerminator(unacceptedSizeText));
    const unsigned digits = std::clamp(precision, minRealDigits, maxRealDigits);
    std::array<char, realTextCapacity> text;
    const std::to_chars_result written = std::to_chars(text.data(), text.data() + text.size(), std::fabs(value),
                                                       std::chars_format::scientific, static_cast<int>(digits - 1));
    const char* const end = written.ptr;
    const char* const exponentMark = std::find(static_cast<const char*>(text.data()), end, 'e');

    AppendChar(field, std::signbit(value) ? '-' : blank);
    AppendChar(field, text[0]);
    AppendChar(field, precisionMark);
    for (const char* digit = text.data() + 2; digit < exponentMark; ++digit) AppendChar(field, *digit);
    AppendChar(field, 'E');
    const char* exponent = exponentMark + 1;
    AppendChar(field, *exponent++);  // its sign
    while (exponent + 1 < end && *exponent == zeroDigit) ++exponent;
    for (; exponent < end; ++exponent) AppendChar(field, *exponent);
}

// ---- Conversions -------------------------------------------------------------------------------------

struct Conversion {
    bool leftAligned = false;
    unsigned width = 0;
    unsigned precision = defaultPrecision;
    char letter = 0;
};

// Reads "[-][width][.precision]letter" after the "%". False when the text ends before the letter.
bool ReadConversion(FormatScan& scan, Conversion& conversion) {
    if (!AtEnd(scan) && Peek(scan) == leftAlignFlag) {
        conversion.leftAligned = true;
        Take(scan);
    }
    conversion.width = ReadDigits(scan, 0, numberDigitLimit);
    if (!AtEnd(scan) && Peek(scan) == precisionMark) {
        Take(scan);
        conversion.precision = ReadDigits(scan, 0, numberDigitLimit);
    }
    if (AtEnd(scan)) return false;
    conversion.letter = FoldToUpper(Take(scan));
    return true;
}

// Fills the field text for the letter; false for a letter that has no conversion of its own.
bool MakeFieldText(Appender& field, const Conversion& conversion, const FormatArgument& argument) {
    switch (conversion.letter) {
    case 'U': MakeUnsignedText<decimalBase>(field, argument); break;
    case 'H': MakeUnsignedText<hexadecimalBase>(field, argument); break;
    case 'I': MakeSignedText(field, argument); break;
    case 'R': MakeRealText(field, argument, conversion.precision); break;
    case 'P': MakeAddressText(field, argument); break;
    case 'C': MakeCharacterText(field, argument); break;
    case 'S': MakeStringText(field, argument); break;
    case 'B': MakeTruthText(field, argument); break;
    case 'D': break;  // D has no conversion of its own: its field is the fill alone
    default: return false;
    }
    return true;
}

// The width is a minimum: right-aligned fields get "0" or blanks before the text as zeroFill says,
// left-aligned ones always blanks behind it; a longer text is neither cut nor filled.
void AppendField(Appender& work, const Appender& field, const Conversion& conversion) {
    const std::size_t fill = conversion.width > field.length ? conversion.width - field.length : 0;
    const std::span<const char> text(field.chars.data(), field.length);
    if (conversion.leftAligned) {
        AppendChars(work, text);
        AppendRepeated(work, blank, fill);
    } else {
        AppendRepeated(work, zeroFill ? zeroDigit : blank, fill);
        AppendChars(work, text);
    }
}

// Called after the "%" with at least one character left. A conversion cut short by the end of the text,
// or one that finds no entry left, produces nothing; only a complete one consumes an entry.
void AppendConversion(Appender& work, FormatScan& scan, ArgumentList& arguments) {
    Conversion conversion;
    if (!ReadConversion(scan, conversion)) return;
    if (arguments.next >= arguments.entries.size()) return;
    const FormatArgument& argument = arguments.entries[arguments.next++];
    std::array<char, fieldCapacity> fieldChars;
    Appender field{fieldChars};
    const bool known = MakeFieldText(field, conversion, argument);
    AppendField(work, field, conversion);
    if (!known) AppendChar(work, conversion.letter);
}

// Writes the text before the first zero byte and flushes, so it is out when the call returns.
void WriteToStandardOutput(std::span<const char> text) {
    const std::size_t length = TextLength(text);
    if (length > 0) std::fwrite(text.data(), 1, length, stdout);
    std::fflush(stdout);
}

}  // namespace

bool zeroFill = false;

ConsoleOutputProc consoleOutput = WriteToStandardOutput;

FormatStops FindFormatStops(std::span<const char> format, std::span<const std::uint32_t> largest) {
    FormatStops stops;
    FormatScan scan{format.first(TextLength(format))};
    std::size_t entry = 0;  // the entry the next conversion takes
    while (!AtEnd(scan)) {
        const char mark = Take(scan);
        if (mark == ctrlZ) stops.mayMakeCtrlZ = true;
        if ((mark != escapeMark && mark != conversionMark) || AtEnd(scan)) continue;
        if (mark == conversionMark) {
            Conversion conversion;
            // Every conversion takes an entry, whatever its letter; one without an entry makes nothing.
            if (!ReadConversion(scan, conversion) || entry >= largest.size()) continue;
            const bool showsBytes = conversion.letter == 'C' || conversion.letter == 'S';
            if (showsBytes && largest[entry] >= static_cast<std::uint32_t>(ctrlZ)) stops.mayMakeCtrlZ = true;
            ++entry;
            continue;
        }
        const char selector = Take(scan);
        if (selector == ctrlZ) stops.mayMakeCtrlZ = true;
        if (!IsDigit(selector)) continue;
        const unsigned code = ReadDigits(scan, DigitValue(selector), numberDigitLimit - 1, LastCharacter::Joins) & characterCodeMask;
        if (code == static_cast<unsigned>(ctrlZ)) stops.mayMakeCtrlZ = true;
        if (code == 0) {
            // The message ends here: nothing after it reaches a file.
            stops.endsAtZero = true;
            return stops;
        }
    }
    return stops;
}

void formatText(std::span<char> work, std::span<const char> format, std::span<const FormatArgument> arguments) {
    Appender output{work};
    FormatScan scan{format.first(TextLength(format))};
    ArgumentList list{arguments};
    while (!AtEnd(scan) && Room(output) > 0) {
        AppendPlainRun(output, scan);
        if (AtEnd(scan) || Room(output) == 0) break;
        const char mark = Take(scan);
        if (AtEnd(scan)) {
            AppendChar(output, mark);  // a backslash or "%" that ends the text stands for itself
        } else if (mark == escapeMark) {
            AppendEscape(output, scan);
        } else {
            AppendConversion(output, scan, list);
        }
    }
    if (Room(output) > 0) work[output.length] = '\0';
}

void formatMessage(std::span<const char> format, const FormatArgument& first, const FormatArgument& second,
                   const FormatArgument& third, const FormatArgument& fourth, const FormatArgument& fifth) {
    const std::array<FormatArgument, 5> arguments{first, second, third, fourth, fifth};
    // Zeroed first, so that the receiver finds only zero bytes behind the text's end and can tell a
    // zero byte the format made (text follows it) from the end.
    std::array<char, formatBufferCapacity> work{};
    formatText(work, format, arguments);
    consoleOutput(work);
}
