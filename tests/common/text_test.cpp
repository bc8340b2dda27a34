// SPDX-License-Identifier: ISC
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A text buffer of a given capacity followed by guard bytes, so that a write beyond the capacity
// shows even without a sanitizer. Unused bytes hold '#', so a missing terminator shows as well.
class Buffer {
public:
    // The first capacity bytes are the buffer under test and the last guardSize bytes are the
    // guard. A text longer than capacity is cut: capacity 4 with "XYZ" gives X, Y, Z, a zero and
    // then eight '#' bytes.
    Buffer(std::size_t capacity, std::string_view text) : bytes(capacity + guardSize, '#'), size(capacity) {
        text.copy(bytes.data(), std::min(text.size(), capacity));
        // The comparison must stay strict. A text that fills the capacity gets no terminator,
        // because writing one at index capacity would change the first guard byte and GuardIntact
        // would fail.
        if (text.size() < capacity) bytes[text.size()] = 0;
    }
    // The span covers the capacity only, so a tested function is never told about the guard. It
    // points into the vector and is valid only while the Buffer lives.
    std::span<char> Span() { return std::span<char>(bytes.data(), size); }
    // The result depends on TextLength, so an error there shows up in every test that compares
    // Text(). With no zero byte present, the whole capacity is returned, including leftover '#'
    // bytes.
    std::string Text() const {
        return std::string(bytes.data(), TextLength(std::span<const char>(bytes.data(), size)));
    }
    bool GuardIntact() const {
        return std::string_view(bytes.data() + size, guardSize) == std::string(guardSize, '#');
    }

private:
    static constexpr std::size_t guardSize = 8;
    std::vector<char> bytes;
    // Declared after bytes and therefore initialized after it, which is why the constructor sizes
    // the vector from its parameter and not from this member.
    std::size_t size;
};

// The source text with its terminator, as callers pass a zero-terminated text.
std::span<const char> Source(const std::string& text) { return std::span<const char>(text.data(), text.size() + 1); }

TEST(Text, LengthAndUpperCaseStopAtTerminatorOrCapacity) {
    // Views with an explicit length are needed because some rows hold a zero byte inside. In the
    // second row '`', '{' and '@' border the letter ranges and must stay, as must the byte 0xe4;
    // "xy" behind the terminator stays in lower case.
    struct Case { std::string_view bytes; std::size_t length; std::string_view upper; };
    const Case cases[] = {
        {std::string_view("", 1), 0, std::string_view("", 1)},
        {std::string_view("az{`@AZ09\xe4\0xy", 13), 10, std::string_view("AZ{`@AZ09\xe4\0xy", 13)},
        {"abc", 3, "ABC"},  // full buffer: no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        std::string bytes(c.bytes);
        EXPECT_EQ(TextLength(std::span<const char>(bytes.data(), bytes.size())), c.length);
        ToUpperCase(std::span<char>(bytes.data(), bytes.size()));
        // This compares the full byte count, not just the text up to the terminator, so changes
        // behind the terminator would show too.
        EXPECT_EQ(bytes, c.upper);
    }
    // A default span has a null pointer and size zero, so the length must come out as 0 without
    // any byte being read.
    EXPECT_EQ(TextLength(std::span<const char>()), 0u);
}

TEST(Text, CopyAndAppendCutAtCapacity) {
    // "copied" is the text after CopyText, "appended" the text after the same source is added to
    // that result. With capacity 5 and "ABC", the copy leaves two places, so the append yields
    // "ABCAB".
    struct Case { std::size_t capacity; const char* initial; const char* source; const char* copied; const char* appended; };
    const Case cases[] = {
        {10, "XYZ", "AB", "AB", "ABAB"},
        {4, "XYZ", "ABCD", "ABCD", "ABCD"},       // exact fit: no terminator, append leaves it
        {3, "", "ABCD", "ABC", "ABC"},
        {6, "XYZ", "ABC", "ABC", "ABCABC"},
        {5, "XYZ", "ABC", "ABC", "ABCAB"},
        {5, "XYZ", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " into capacity " + std::to_string(c.capacity));
        // The initial "XYZ" is longer than some sources. After copying "AB" over it, a missing
        // terminator would leave "ABZ".
        Buffer buffer(c.capacity, c.initial);
        const std::string source = c.source;
        CopyText(buffer.Span(), Source(source));
        EXPECT_EQ(buffer.Text(), c.copied);
        AppendText(buffer.Span(), Source(source));
        EXPECT_EQ(buffer.Text(), c.appended);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

TEST(Text, LongCopyFillsBufferAndBlocksAppend) {
    std::string source(300, 'a');
    // A repeating alphabet makes a shifted or wrapped copy visible, which 300 equal letters would
    // hide. Both 260 and 300 are above 255, so a length narrowed to eight bits would show as well.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
    Buffer buffer(260, "");
    CopyText(buffer.Span(), Source(source));
    EXPECT_EQ(buffer.Text(), source.substr(0, 260));
    // The temporary string behind Source lives until the end of the full expression, so the span
    // is valid during the call but must not be stored for later use.
    AppendText(buffer.Span(), Source("MORE"));
    EXPECT_EQ(buffer.Text(), source.substr(0, 260));
    EXPECT_TRUE(buffer.GuardIntact());

    // A source without terminator is its whole capacity.
    Buffer small(10, "");
    // The four bytes contain no zero, yet the target has room for one. Without a terminator
    // written at index 4, Text() would go on into the '#' filler.
    CopyText(small.Span(), std::span<const char>(source.data(), 4));
    EXPECT_EQ(small.Text(), "abcd");
}

TEST(Text, FindTextAndFindChar) {
    struct TextCase { std::string_view text; const char* pattern; TextPosition expected; };
    const TextCase textCases[] = {
        {"XIDID", "ID", 1},
        {"XIDID", "id", NotFound},
        {"XIDID", "XIDIDX", NotFound},
        {"XIDID", "", NotFound},
        {"XIDID", "XIDID", 0},
        {"XIDIX", "IX", 3},                          // at the very end
        {"AAAB", "AAB", 1},                          // after a partial match
        {std::string_view("AB\0ID", 5), "ID", NotFound},  // nothing after the terminator counts
        {"", "A", NotFound},
    };
    for (const TextCase& c : textCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        // Building the string from the view keeps an embedded zero and adds a final one, which
        // Source then includes in its span.
        const std::string text(c.text);
        EXPECT_EQ(FindText(Source(text), Source(c.pattern)), c.expected);
    }
    // A full buffer without terminator is searched to its capacity.
    const std::string full = "ABCID";
    // The span leaves out the string's own terminator, so the match at 3 ends on the very last
    // byte of the searched range.
    EXPECT_EQ(FindText(std::span<const char>(full.data(), full.size()), WithTerminator("ID")), 3);

    // Searching for '\0' finds nothing although Source passes the terminator along: the terminator
    // ends the text and is not part of it.
    struct CharCase { std::string_view text; char character; TextPosition expected; };
    const CharCase charCases[] = {
        {"A=B=C", '=', 1},
        {"ABC", 'C', 2},
        {"ABC", 'c', NotFound},
        {"ABC", '\0', NotFound},
        {std::string_view("AB\0=", 4), '=', NotFound},
        {"A\xe4", '\xe4', 1},
        {"", 'A', NotFound},
    };
    for (const CharCase& c : charCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.character);
        const std::string text(c.text);
        EXPECT_EQ(FindChar(Source(text), c.character), c.expected);
    }
}

TEST(Text, FindReportsNoPositionBeyondSixteenBits) {
    struct Case { std::size_t at; TextPosition expected; };
    // 65534 is the highest position reported. Position 66000 cut to sixteen bits would come out as
    // 464, a wrong but plausible answer, so it has to be NotFound.
    const Case cases[] = {{65534, 65534}, {65535, NotFound}, {66000, NotFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::string text(70000, 'x');
        // Two characters replace two, so the length stays 70000. The filler has no 'I' or 'D',
        // which makes this the only possible match.
        text.replace(c.at, 2, "ID");
        EXPECT_EQ(FindText(Source(text), WithTerminator("ID")), c.expected);
        EXPECT_EQ(FindChar(Source(text), 'I'), c.expected);
    }
}

TEST(Text, DeleteChars) {
    // A count reaching past the end removes just the tail, even when position plus count (4 + 13)
    // exceeds the capacity of 16. A position at or behind the end changes nothing. Deleting 3 at 2
    // removes "234" and moves "56789" down.
    struct Case { std::size_t capacity; const char* text; std::size_t position; std::size_t count; const char* expected; };
    const Case cases[] = {
        {16, "0123456789", 4, 13, "0123"},
        {16, "0123456789", 4, 6, "0123"},
        {16, "0123456789", 2, 3, "0156789"},
        {16, "0123456789", 0, 9, "9"},
        {16, "0123456789", 3, 0, "0123456789"},
        {16, "0123456789", 10, 1, "0123456789"},
        {16, "0123456789", 50, 1, "0123456789"},
        {10, "0123456789", 8, 1, "012345679"},  // full buffer gains a terminator
        {10, "0123456789", 0, 1, "123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.count) + " of " + c.text);
        Buffer buffer(c.capacity, c.text);
        DeleteChars(buffer.Span(), c.position, c.count);
        EXPECT_EQ(buffer.Text(), c.expected);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

TEST(Text, InsertTextKeepsFirstCapacityCharacters) {
    // The expected text is the head, the source and the moved tail, cut at the capacity. In the
    // first row "AB" and "12345" take 7 of 10 places, leaving 3 for "CDE". The tail is lost first,
    // then the end of the source.
    struct Case { std::size_t capacity; const char* text; const char* source; std::size_t position; const char* expected; };
    const Case cases[] = {
        {10, "ABCDEFGH", "12345", 2, "AB12345CDE"},  // 3 of the 6 moved characters survive
        {10, "ABC", "xy", 1, "AxyBC"},
        {10, "ABC", "xy", 0, "xyABC"},
        {10, "ABC", "xy", 3, "ABCxy"},
        {10, "ABC", "xy", 99, "ABCxy"},               // behind the end counts as the end
        {5, "ABC", "xy", 1, "AxyBC"},                 // exact fit: no terminator
        {5, "AB", "123456789", 1, "A1234"},           // the source itself is cut
        {5, "ABCDE", "xy", 0, "xyABC"},
        {5, "ABCDE", "xy", 5, "ABCDE"},               // full, inserted at the end
        {10, "ABC", "", 1, "ABC"},
        {10, "", "xy", 0, "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " at " + std::to_string(c.position) + " into " + c.text);
        Buffer buffer(c.capacity, c.text);
        const std::string source = c.source;
        InsertText(buffer.Span(), Source(source), c.position);
        EXPECT_EQ(buffer.Text(), c.expected);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

TEST(Text, TextToNumber) {
    // The text is turned to upper case in place even when the conversion fails, as "12a" becoming
    // "12A" shows. The limit is 4294967295; one more must fail instead of wrapping to 0, while
    // leading zeros do not count against it.
    struct Case { const char* text; unsigned base; bool success; std::uint32_t value; const char* upperCased; };
    const Case cases[] = {
        {"300", 10, true, 300, "300"},
        {"+300", 10, true, 300, "+300"},
        {"0004294967295", 10, true, 4294967295u, "0004294967295"},
        {"-1", 10, false, 0, "-1"},
        {"-0", 10, false, 0, "-0"},
        {"", 10, false, 0, ""},
        {"+", 10, false, 0, "+"},
        {"-", 10, false, 0, "-"},
        {"3 0", 10, false, 0, "3 0"},
        {"300 ", 10, false, 0, "300 "},
        {" 300", 10, false, 0, " 300"},
        {"4294967296", 10, false, 0, "4294967296"},
        {"99999999999", 10, false, 0, "99999999999"},
        {"12a", 10, false, 0, "12A"},
        {"ff", 16, true, 255, "FF"},
        {"fG", 16, false, 0, "FG"},
        {"ffffffff", 16, true, 4294967295u, "FFFFFFFF"},
        {"100000000", 16, false, 0, "100000000"},
        {"777", 8, true, 511, "777"},
        {"8", 8, false, 0, "8"},
        {"101", 2, true, 5, "101"},
        {"101", 0, true, 5, "101"},                     // clamped up to 2
        {"2", 1, false, 0, "2"},
        {"ff", 40, true, 255, "FF"},                    // clamped down to 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        Buffer buffer(32, c.text);
        // Starting from the opposite of the expected result makes the check fail if the function
        // never sets the flag.
        bool success = !c.success;
        const std::uint32_t value = TextToNumber(buffer.Span(), c.base, success);
        EXPECT_EQ(success, c.success);
        // The value is compared only on success; the zeros in the failing rows are fillers and
        // promise nothing about the returned number.
        if (c.success) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(buffer.Text(), c.upperCased);
    }
    // A full buffer without terminator is read to its capacity.
    Buffer full(2, "12");
    bool success = false;
    // The byte behind "12" is a '#' guard byte, not a digit, so reading beyond the capacity would
    // make the conversion fail.
    EXPECT_EQ(TextToNumber(full.Span(), 10, success), 12u);
    EXPECT_TRUE(success);
}

TEST(Text, TrimTrailingBlanks) {
    // Only blanks are trimmed, so a tab stops the scan. "full  " fills its six bytes without a
    // terminator and gains one at index 4 when trimmed.
    struct Case { std::string_view text; std::size_t capacity; std::string_view trimmed; };
    const Case cases[] = {
        {"a b  ", 8, "a b"}, {"   ", 8, ""}, {"", 8, ""}, {" a", 8, " a"}, {"full  ", 6, "full"}, {"a\t ", 8, "a\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        Buffer buffer(c.capacity, c.text);
        TrimTrailingBlanks(buffer.Span());
        EXPECT_EQ(buffer.Text(), c.trimmed);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

TEST(Text, NumberToText) {
    // Bases are clamped to 2 through 16, so 7 in base 1 gives "111" and 255 in base 99 gives "FF".
    // When room is short the leading digits are kept: 12345 in three places is "123".
    struct Case { std::uint32_t value; unsigned base; std::size_t capacity; std::string_view digits; };
    // The table holds a view of this string, so it must be declared before the table and outlive
    // it. It is the longest result, one digit for each of the 32 bits, and fills its buffer
    // exactly.
    const std::string thirtyTwoOnes(32, '1');
    const Case cases[] = {
        {0, 10, 32, "0"},        {4294967295u, 10, 32, "4294967295"}, {4294967295u, 2, 32, thirtyTwoOnes},
        {48879, 16, 32, "BEEF"}, {7, 1, 32, "111"},                   {255, 99, 32, "FF"},
        {12345, 10, 3, "123"},   {5, 10, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " in base " << c.base << ", room " << c.capacity);
        Buffer buffer(c.capacity, "");
        std::span<char> digits = buffer.Span();
        std::size_t count = NumberToText(c.value, c.base, digits);
        // The digits are delimited by the returned count, so the comparison needs no terminator
        // behind them.
        EXPECT_EQ(std::string_view(digits.data(), count), c.digits);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

TEST(Text, ChangeExtension) {
    // The name is cut at its last dot, but only if that dot follows the last '/'; then a dot and
    // the extension are added as far as they fit. "SIGNAL" with capacity 8 has room for the dot
    // and one character, giving "SIGNAL.$".
    struct Case { const char* name; std::size_t capacity; const char* extension; const char* expected; };
    const Case cases[] = {
        {"SIG.TXT", 64, "$$$", "SIG.$$$"},
        {"SIG", 64, "$$$", "SIG.$$$"},
        {"/home/a.b/SIG", 64, "$$$", "/home/a.b/SIG.$$$"},
        {"SIG.TXT.OLD", 64, "$$$", "SIG.TXT.$$$"},
        {"SIG.$$$", 64, "$$$", "SIG.$$$"},
        {"SIG.", 64, "$$$", "SIG.$$$"},
        {"SIG.TXT", 64, "", "SIG."},
        {"SIG.TXT", 64, " $$", "SIG."},                     // an extension must start above the blank
        {"C:\\MAIL.DIR\\SIG", 64, "$$$", "C:\\MAIL.$$$"},   // "\" and ":" are ordinary characters
        // A leading dot is cut like any other: the result is a distinct name in the same directory.
        {"/dir/.signature", 64, "$$$", "/dir/.$$$"},
        {"/dir/", 64, "$$$", "/dir/.$$$"},
        {"SIG.TXT", 7, "$$$", "SIG.$$$"},                   // exact fit: no terminator
        {"SIGNAL", 8, "$$$", "SIGNAL.$"},
        {"SIGNAL", 7, "$$$", "SIGNAL."},
        {"SIGNAL", 6, "$$$", "SIGNAL"},                     // full and without a dot: no room
        {"SIGNAL.TXT", 10, "$$$", "SIGNAL.$$$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " + " + c.extension + " capacity " + std::to_string(c.capacity));
        Buffer buffer(c.capacity, c.name);
        const std::string extension = c.extension;
        ChangeExtension(buffer.Span(), Source(extension));
        EXPECT_EQ(buffer.Text(), c.expected);
        EXPECT_TRUE(buffer.GuardIntact());
    }
}

}  // namespace
