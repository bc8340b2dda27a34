#include "stamper/expand.h"

#include "common/formatter.h"
#include "common/line_file.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "common/uptime.h"
#include "platform/process.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr char keyword[] = "UPTIMEMESSAGE";
constexpr std::size_t keywordLength = sizeof keyword - 1;
constexpr int outOfMemoryExitCode = 148;

char FoldToUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool KeywordAt(const char* text) {
    for (std::size_t i = 1; i < keywordLength; ++i) {
        if (FoldToUpper(text[i]) != keyword[i]) return false;
    }
    return true;
}

// The first "U" or "u" at or after the start, or nullptr.
const char* NextCandidate(const char* start, std::size_t length) {
    const char* upper = static_cast<const char*>(std::memchr(start, 'U', length));
    std::size_t upperReach = upper == nullptr ? length : static_cast<std::size_t>(upper - start);
    const char* lower = static_cast<const char*>(std::memchr(start, 'u', upperReach));
    return lower != nullptr ? lower : upper;
}

std::unique_ptr<char[]> ObtainLineBuffer() {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[lineCapacity]);
    if (!buffer) RunTimeError("FarAllocate: Out Of Memory", outOfMemoryExitCode);
    return buffer;
}

}  // namespace

void ReadMessageFormat(std::span<char> messageFormat, const char* variableValue) {
    zeroFill = true;
    CopyText(messageFormat, Literal(builtInFormat));
    if (variableValue == nullptr) return;
    // The buffer keeps its terminator: a longer value is cut to the capacity less one.
    std::span<char> room = messageFormat.first(messageFormat.size() - 1);
    CopyText(room, std::span<const char>(variableValue, std::strlen(variableValue) + 1));
    messageFormat[TextLength(room)] = '\0';
    std::size_t length = TextLength(messageFormat);
    while (length > 0 && messageFormat[length - 1] == ' ') {
        DeleteChars(messageFormat, length - 1, 1);
        --length;
    }
}

std::uint16_t FindKeyword(std::span<const char> line) {
    std::size_t length = TextLength(line);
    if (length < keywordLength) return NotFound;
    const char* start = line.data();
    std::size_t lastStart = length - keywordLength;
    std::size_t from = 0;
    while (from <= lastStart) {
        const char* candidate = NextCandidate(start + from, lastStart - from + 1);
        if (candidate == nullptr) return NotFound;
        std::size_t position = static_cast<std::size_t>(candidate - start);
        if (KeywordAt(candidate)) return position < NotFound ? static_cast<std::uint16_t>(position) : NotFound;
        from = position + 1;
    }
    return NotFound;
}

bool ReplaceKeyword(std::span<char> line, std::size_t position, std::span<const char> message) {
    std::size_t grown = TextLength(line) - keywordLength + TextLength(message);
    if (grown > line.size()) return false;
    DeleteChars(line, position, keywordLength);
    InsertText(line, message, position);
    return true;
}

void ExpandFile(std::span<const char> fileName, std::span<const char> messageFormat, std::uint64_t msecs) {
    std::unique_ptr<char[]> lineBuffer = ObtainLineBuffer();
    std::span<char> line(lineBuffer.get(), lineCapacity);
    UptimeParts parts = SplitUptime(msecs);
    char message[messageCapacity];
    bool formatted = false;

    static Rewrite rewrite;
    if (!BeginRewrite(rewrite, fileName, MissingFile::Create)) return;
    while (ReadNextLine(rewrite, line)) {
        std::uint16_t position = FindKeyword(line);
        if (position != NotFound) {
            // Every keyword line gets the same text: the uptime is read once per run.
            if (!formatted) FormatUptimeMessage(messageFormat, parts, message);
            formatted = true;
            if (!ReplaceKeyword(line, position, message)) MarkLostText(rewrite);
        }
        WriteText(rewrite.output, line);
        WriteLineEnd(rewrite.output);
    }
    FinishRewrite(rewrite);
}
