// SPDX-License-Identifier: ISC
#include "common/diagnostic.h"

#include "common/text.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr unsigned char firstPrintable = 0x20;
constexpr unsigned char deleteByte = 0x7F;

void AppendByte(MessageLine& line, char byte) {
    // A byte that does not fit is dropped without notice. The length stops at messageLineCapacity
    // - 1, which leaves the last place for the line end.
    if (line.length + 1 < messageLineCapacity) line.text[line.length++] = byte;
}

// Writes a byte as a backslash, x and two hex digits: 0x1B becomes \x1B. Near the end of a full
// line the escape may be cut short.
void AppendEscaped(MessageLine& line, unsigned char byte) {
    AppendByte(line, '\\');
    AppendByte(line, 'x');
    AppendByte(line, hexDigits[byte >> 4]);
    AppendByte(line, hexDigits[byte & 0xF]);
}

bool Continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at the text (1 to 4), or 0 when none starts there:
// overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
std::size_t SequenceLength(const unsigned char* text, std::size_t left) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    // The bounds of the second byte, narrowed below for the leads where the full range would let
    // in invalid values. Later bytes need only be continuations.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out since they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 with a second byte below A0 would encode a value under U+0800, which fits in two
        // bytes; ED above 9F would reach the surrogates from U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 below 90 would be a value under U+10000, and F4 above 8F one beyond U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // its second byte is read.
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!Continuation(text[i])) return 0;
    }
    return length;
}

// A character that a terminal acts on or that hides the text around it.
bool Hidden(const unsigned char* text, std::size_t length) {
    if (length == 1) return text[0] < firstPrintable || text[0] == deleteByte;
    if (length == 2) return text[0] == 0xC2 && text[1] <= 0x9F;  // U+0080-U+009F, the C1 controls
    if (length == 3 && text[0] == 0xE2) {
        const bool embedding = text[1] == 0x80 && text[2] >= 0xAA && text[2] <= 0xAE;  // U+202A-U+202E
        const bool isolate = text[1] == 0x81 && text[2] >= 0xA6 && text[2] <= 0xA9;    // U+2066-U+2069
        return embedding || isolate;
    }
    return false;
}

struct ErrorWording {
    LeftAlone why;  // None: whatever the step
    int error;
    const char* text;
};

// The system errors whose own words tell the user more than the step that met them; the first
// row that fits counts.
constexpr ErrorWording errorWordings[] = {
    {LeftAlone::ReadFailed, EIO, "could not be read: input/output error"},
    {LeftAlone::ReadFailed, ENOMEM, "could not be read: out of memory"},
    {LeftAlone::None, ENOSPC, "disk full"},
    {LeftAlone::None, EDQUOT, "disk full"},
    {LeftAlone::None, EIO, "input/output error"},
    {LeftAlone::None, EROFS, "read-only file system"},
    {LeftAlone::None, ENOMEM, "out of memory"},
    {LeftAlone::None, EMFILE, "too many open files"},
    {LeftAlone::None, ENFILE, "too many open files"},
    // A lock the system could not take for want of lock records (or a network file system's lock
    // service): no other process holds it.
    {LeftAlone::None, ENOLCK, "no locks available"},
};

// The words of the errors a file's calls meet most, where the system's own would be longer or
// capitalized; any other error is told in the system's words.
struct ErrorName {
    int error;
    const char* words;
};
constexpr ErrorName errorNames[] = {
    {EIO, "input/output error"},         {ENOSPC, "disk full"},       {EDQUOT, "disk full"},
    {EROFS, "read-only file system"},    {ENOMEM, "out of memory"},   {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},  {EMFILE, "too many open files"}, {ENFILE, "too many open files"},
};

}  // namespace

void Append(MessageLine& line, std::span<const char> text) {
    for (std::size_t i = 0; i < TextLength(text); ++i) AppendByte(line, text[i]);
}

void Append(MessageLine& line, const char* text) {
    Append(line, std::span<const char>(text, std::strlen(text)));
}

void AppendNumber(MessageLine& line, std::uint32_t value) {
    constexpr unsigned decimalBase = 10;
    char digits[numberTextCapacity];
    const std::size_t count = NumberToText(value, decimalBase, digits);
    Append(line, std::span<const char>(digits, count));
}

void AppendShown(MessageLine& line, std::span<const char> text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t total = TextLength(text);
    for (std::size_t i = 0; i < total;) {
        std::size_t length = SequenceLength(bytes + i, total - i);
        if (length == 0) {
            AppendEscaped(line, bytes[i]);
            // Only one byte is passed over, so a valid character right after a stray byte is still
            // recognised.
            ++i;
            continue;
        }
        const bool hidden = Hidden(bytes + i, length);
        for (std::size_t k = 0; k < length; ++k) {
            if (hidden) {
                // Every byte of a hidden character is escaped, so U+202E appears as \xE2\x80\xAE.
                AppendEscaped(line, bytes[i + k]);
            } else {
                AppendByte(line, static_cast<char>(bytes[i + k]));
            }
        }
        i += length;
    }
}

namespace {

// The line with its line end, which always fits.
std::span<const char> Ended(MessageLine& line) {
    // The line's length is not changed, so the line end is not counted as part of the text.
    line.text[std::min(line.length, messageLineCapacity - 1)] = '\n';
    return std::span<const char>(line.text, std::min(line.length + 1, messageLineCapacity));
}

}  // namespace

bool SayLine(MessageLine& line) {
    return WriteStandardError(Ended(line));
}

bool SayLineWithoutWaiting(MessageLine& line) {
    return TellStandardError(Ended(line));
}

const char* FailureText(LeftAlone why, int error) {
    // Answered before the search, because in the table None stands for any step and would match
    // whatever row has this error.
    if (why == LeftAlone::None) return ReasonText(why);
    for (const ErrorWording& wording : errorWordings) {
        // The order of the rows matters: EIO with ReadFailed meets its own row first, while EIO at
        // another step falls through to the general wording.
        if (wording.error == error && (wording.why == LeftAlone::None || wording.why == why)) return wording.text;
    }
    return ReasonText(why);
}

void AppendErrorWords(MessageLine& line, int error) {
    for (const ErrorName& name : errorNames) {
        if (name.error == error) {
            Append(line, name.words);
            return;
        }
    }
    const char* words = std::strerror(error);
    const std::size_t start = line.length;
    Append(line, words);
    if (line.length > start && line.text[start] >= 'A' && line.text[start] <= 'Z') {
        line.text[start] = static_cast<char>(line.text[start] - 'A' + 'a');
    }
}

void SayLeftAsItWas(const char* program, std::span<const char> name, LeftAlone why, int error) {
    MessageLine line;
    Append(line, program);
    Append(line, ": ");
    // The name may hold any bytes, so it goes through the escaping; the fixed texts around it do
    // not need it.
    AppendShown(line, name);
    Append(line, ": left as it was: ");
    Append(line, FailureText(why, error));
    (void)SayLine(line);
}

void AppendConfinementShortfall(MessageLine& line, const Confinement& held) {
    switch (held.shortfall) {
        case ConfineShortfall::None: return;
        case ConfineShortfall::NoNewPrivileges: Append(line, "no gain of privileges not set"); break;
        case ConfineShortfall::Files: Append(line, "files not confined"); break;
        case ConfineShortfall::Threads:
            // No call failed: the kernel binds only the calling thread and those it starts.
            Append(line, "a thread started before is outside Landlock");
            return;
        case ConfineShortfall::Filter: Append(line, "system calls not filtered"); break;
    }
    Append(line, ": ");
    Append(line, std::strerror(held.error));
}

void SayConfinementShortfall(const char* program, const Confinement& held) {
    if (held.shortfall == ConfineShortfall::None) return;
    MessageLine line;
    Append(line, program);
    Append(line, ": the confinement could not be set up: ");
    AppendConfinementShortfall(line, held);
    (void)SayLine(line);
}

void CommandLineError(const char* program, const MessageLine& reason) {
    MessageLine line;
    Append(line, program);
    Append(line, ": ");
    // The program name takes room before the reason, so the end of a nearly full reason may be
    // dropped.
    Append(line, std::span<const char>(reason.text, reason.length));
    (void)SayLine(line);
    // Resets the length to start the second line; without it the hint would be appended to the
    // first.
    line = MessageLine{};
    Append(line, "Try '");
    Append(line, program);
    Append(line, " --help' for more information.");
    (void)SayLine(line);
    FatalExit();
}
