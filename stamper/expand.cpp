// SPDX-License-Identifier: ISC
#include "stamper/expand.h"

#include "common/line_file.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "common/uptime.h"
#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr char keyword[] = "UPTIMEMESSAGE";
constexpr std::size_t keywordLength = sizeof keyword - 1;
// Another rewrite of the file (or its directory) is waited for this long; then the file is left.
constexpr std::uint32_t lockWaitMsecs = 5000;
// A file that changed while it was copied is copied again, this many times at most.
constexpr int changedTries = 3;

constexpr char lowerCaseKeyword[] = "uptimemessage";

// Setting the 0x20 bit of a byte makes a letter lower case and turns no other byte into one, so a
// byte matches a letter of the lower-case keyword in either case.
constexpr unsigned char lowerCaseBit = 0x20;

bool SameLetter(char byte, char lowerCaseLetter) {
    return static_cast<char>(static_cast<unsigned char>(byte) | lowerCaseBit) == lowerCaseLetter;
}

// The keyword in any letter case at the text, whose 13 bytes may be read.
bool KeywordAt(const char* text) {
    return std::equal(text, text + keywordLength, lowerCaseKeyword, SameLetter);
}

// The search looks at one place of the line and moves on by as much as the byte under the
// keyword's last letter allows (Horspool): the distance from that byte's last place among the
// keyword's other letters to the end, in either letter case, or the whole keyword for a byte that
// is none of them. In ordinary text that is about nine bytes a step. The library has no search
// that ignores letter case; one built on memchr, visiting every 'u' and 'U' of the line, takes
// 59 to 73 ns on an 82-byte line without the keyword where this one takes 21 to 27 ns
// (BM_ExpandLineWithoutKeyword), and 82 to 119 ns against 53 to 88 ns on a line with it.
constexpr auto keywordShifts = [] {
    std::array<std::uint8_t, 256> shifts{};
    shifts.fill(static_cast<std::uint8_t>(keywordLength));
    for (std::size_t i = 0; i + 1 < keywordLength; ++i) {
        auto shift = static_cast<std::uint8_t>(keywordLength - 1 - i);
        shifts[static_cast<unsigned char>(keyword[i])] = shift;
        shifts[static_cast<unsigned char>(lowerCaseKeyword[i])] = shift;
    }
    return shifts;
}();

// The line rule over every line of the file: the message in place of the keyword. A line read
// as it stands in the file's stream buffer is searched and written from there; only a line with
// the keyword is copied into the line buffer, to be changed.
void ExpandLines(Rewrite& rewrite, std::span<char> line, std::span<char> message, bool& formatted, bool& writable,
                 std::span<const char> messageFormat, const UptimeParts& parts) {
    std::span<const char> text;
    // The text's length is the count of bytes read: a line that holds a zero byte, and so a
    // shorter text, makes the copy one that is thrown away.
    while (ReadNextText(rewrite, line, text)) {
        std::uint16_t position = FindKeyword(text);
        if (position != NotFound) {
            // Every keyword line gets the same text: the uptime is read once per run.
            if (!formatted) writable = FormatUptimeMessage(messageFormat, parts, message);
            formatted = true;
            if (!writable) {
                LeaveFile(rewrite, LeftAlone::MessageNotWritable);
                return;
            }
            if (text.data() != line.data()) {
                std::memcpy(line.data(), text.data(), text.size());
                line[text.size()] = '\0';  // a line read whole is shorter than the buffer
            }
            if (!ReplaceKeyword(line, position, message)) MarkLostText(rewrite);
            text = line.first(TextLength(line));
        }
        WriteLine(rewrite.output, text);
    }
}

}  // namespace

void BuiltInFormat(std::span<char> messageFormat, std::span<const char> systemName) {
    CopyText(messageFormat, WithTerminator("This "));
    // The name's "%" and backslash are escaped, so that the format shows them and takes no value for them.
    char escaped[shortTextCapacity] = {};
    std::size_t length = 0;
    for (std::size_t i = 0; i < TextLength(systemName) && length + 2 < sizeof escaped; ++i) {
        if (systemName[i] == '%' || systemName[i] == '\\') escaped[length++] = '\\';
        escaped[length++] = systemName[i];
    }
    AppendText(messageFormat, escaped);
    AppendText(messageFormat, WithTerminator(" system uptime is %u days %2u:%2u hours."));
}

void ReadMessageFormat(std::span<char> messageFormat, const char* variableValue, std::span<const char> systemName) {
    BuiltInFormat(messageFormat, systemName);
    if (variableValue == nullptr) return;
    // The buffer keeps its terminator: a longer value is cut to the capacity less one.
    std::span<char> room = messageFormat.first(messageFormat.size() - 1);
    CopyText(room, std::span<const char>(variableValue, std::strlen(variableValue) + 1));
    messageFormat[TextLength(room)] = '\0';
    TrimTrailingBlanks(messageFormat);
}

std::uint16_t FindKeyword(std::span<const char> text) {
    for (std::size_t last = keywordLength - 1; last < text.size();
         last += keywordShifts[static_cast<unsigned char>(text[last])]) {
        std::size_t start = last - (keywordLength - 1);
        if (KeywordAt(text.data() + start)) return start < NotFound ? static_cast<std::uint16_t>(start) : NotFound;
    }
    return NotFound;
}

bool ReplaceKeyword(std::span<char> line, std::size_t position, std::span<const char> message) {
    // A line that fills the buffer is one the next run would refuse: the stamp makes none.
    std::size_t grown = TextLength(line) - keywordLength + TextLength(message);
    if (grown >= line.size()) return false;
    DeleteChars(line, position, keywordLength);
    InsertText(line, message, position);
    return true;
}

RewriteFailure ExpandFile(std::span<const char> fileName, std::span<const char> messageFormat, std::uint64_t msecs) {
    static Rewrite rewrite;
    return ExpandFile(rewrite, fileName, messageFormat, msecs);
}

RewriteFailure ExpandFile(Rewrite& rewrite, std::span<const char> fileName, std::span<const char> messageFormat,
                          std::uint64_t msecs) {
    std::unique_ptr<char[]> lineBuffer = FarAllocate(lineCapacity);
    std::span<char> line(lineBuffer.get(), lineCapacity);
    UptimeParts parts = SplitUptime(msecs);
    char message[shortTextCapacity];
    bool formatted = false;
    bool writable = true;

    rewrite.lockWaitMsecs = lockWaitMsecs;
    // At normal priority the stamper may hold the file's lease over the whole run: a writer who
    // opens the file meanwhile waits no longer than one piece of the reading.
    rewrite.leaseFromRead = true;
    for (int tries = 0; tries < changedTries; ++tries) {
        if (BeginRewrite(rewrite, fileName, MissingFile::Create)) {
            ExpandLines(rewrite, line, message, formatted, writable, messageFormat, parts);
            FinishRewrite(rewrite);
        }
        if (rewrite.failure.why != LeftAlone::Changed) break;
    }
    return rewrite.failure;
}
