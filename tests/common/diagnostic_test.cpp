// SPDX-License-Identifier: ISC
#include "common/diagnostic.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

std::string Shown(const std::string& text) {
    MessageLine line;
    AppendShown(line, std::span<const char>(text.data(), text.size()));
    return std::string(line.text, line.length);
}

// A name in a message is one line that shows what the name holds: nothing a terminal acts on or
// that turns the text's direction reaches it raw; printable UTF-8 does.
TEST(Diagnostic, NamesShowWhatATerminalWouldHide) {
    struct Case { const char* name; std::string text; std::string shown; };
    const Case cases[] = {
        {"plain", "mail/work.sig", "mail/work.sig"},
        {"C0 controls and DEL", "a\tb\nc\x1b[2J\x7f", "a\\x09b\\x0Ac\\x1B[2J\\x7F"},
        {"a lone C1 byte", "a\x9b" "b", "a\\x9Bb"},
        {"C1 as UTF-8", "a\xc2\x9b" "b", "a\\xC2\\x9Bb"},
        {"printable UTF-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x99\x82", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"right-to-left override", "a\xe2\x80\xae" "b", "a\\xE2\\x80\\xAEb"},
        {"first isolate", "\xe2\x81\xa6", "\\xE2\\x81\\xA6"},
        {"a neighbour of the marks stays", "\xe2\x80\xa9", "\xe2\x80\xa9"},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
        {"an overlong 3-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"an overlong 4-byte form", "\xf0\x80\x80\xaf", "\\xF0\\x80\\x80\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"a cut sequence", "a\xe2\x82", "a\\xE2\\x82"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Shown(c.text), c.shown);
    }
}

// The system error's words where they tell more than the step that met it.
TEST(Diagnostic, FailureTextsTakeTheErrorsWordsWhereTheySayMore) {
    struct Case { LeftAlone why; int error; const char* text; };
    const Case cases[] = {
        {LeftAlone::WriteFailed, ENOSPC, "disk full"},
        {LeftAlone::WriteFailed, EDQUOT, "disk full"},
        {LeftAlone::WriteFailed, EIO, "input/output error"},
        {LeftAlone::ReadFailed, EIO, "could not be read: input/output error"},
        {LeftAlone::ReadFailed, EBADF, "could not be read"},
        {LeftAlone::NotWritable, EROFS, "read-only file system"},
        {LeftAlone::WriteFailed, ENOMEM, "out of memory"},
        {LeftAlone::Busy, ENOLCK, "no locks available"},
        {LeftAlone::WriteFailed, 0, "the copy could not be written"},
        {LeftAlone::Busy, EWOULDBLOCK, "busy (locked by another process)"},
        {LeftAlone::Script, 0, "a script (#!)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(FailureText(c.why, c.error), c.text);
    }
}

// An error's words in a message: the common ones in the programs' own words, any other in the
// system's, its first letter in lower case as the rest of the line.
TEST(Diagnostic, ErrorWordsAreTheSystemsInLowerCase) {
    struct Case { int error; const char* words; };
    const Case cases[] = {
        {EIO, "input/output error"},
        {ENOSPC, "disk full"},
        {ENOMEM, "out of memory"},
        {ESTALE, "stale file handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        MessageLine line;
        Append(line, "x: ");
        AppendErrorWords(line, c.error);
        EXPECT_EQ(std::string(line.text, line.length), std::string("x: ") + c.words);
    }
}

// A line longer than the buffer is cut, and still ends in its line end.
TEST(Diagnostic, ALongLineIsCutAndStaysOneLine) {
    MessageLine line;
    const std::string name(3 * messageLineCapacity, '\x01');
    AppendShown(line, std::span<const char>(name.data(), name.size()));
    EXPECT_EQ(line.length, messageLineCapacity - 1);
}

}  // namespace
