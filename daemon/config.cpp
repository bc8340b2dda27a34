// The daemon's configuration reader. Each line is trimmed of leading spaces and then is a comment,
// a key line (it holds a key name anywhere, in any letter case) or a target file name. A key takes
// what stands behind the first "=" of its line; the first defect stops the reading.
#include "daemon/config.h"

#include "common/formatter.h"
#include "common/line_file.h"
#include "common/text.h"

#include <cstdint>

namespace {

constexpr unsigned numberBase = 10;
constexpr std::uint32_t lowSixteenBits = 0xFFFF;

// A value is what follows the "=" of a line of at most configLineCapacity characters, so it is
// always shorter than the line and fits every field with its terminator; a file-name line fits
// a file-name slot whole.
static_assert(sizeof(DaemonConfig::messageText) > configLineCapacity - 1);
static_assert(sizeof(DaemonConfig::idString) > configLineCapacity - 1);
static_assert(sizeof(DaemonConfig::fileNames[0]) > configLineCapacity);

void RemoveLeadingSpaces(std::span<char> text) {
    while (text[0] == ' ') DeleteChars(text, 0, 1);
}

void RemoveTrailingSpaces(std::span<char> text) {
    std::size_t length = TextLength(text);
    while (length > 0 && text[length - 1] == ' ') {
        --length;
        text[length] = 0;
    }
}

// Leading spaces removed, then an optional "+" and decimal digits only; stored modulo 65536.
bool ReadNumber(std::span<char> value, std::uint16_t& number) {
    RemoveLeadingSpaces(value);
    bool success = false;
    const std::uint32_t result = TextToNumber(value, numberBase, success);
    if (!success) return false;
    number = static_cast<std::uint16_t>(result & lowSixteenBits);
    return true;
}

struct Reading {
    bool error = false;
    bool messageSeen = false;
    bool intervalSeen = false;
    bool offsetSeen = false;
    std::size_t nextSlot = 1;  // 1-based slot of fileNames that the next file-name line fills
};

enum class Key : std::uint8_t { MessageText, IdString, UpdateInterval, OffsetInDays };

struct KeyName {
    Key key;
    std::span<const char> name;
};

// In the order they are tested; each test looks at the same upper-cased copy of the line.
const KeyName keyNames[] = {
    {Key::MessageText, Literal("MESSAGETEXT")},
    {Key::IdString, Literal("ID-STRING")},
    {Key::UpdateInterval, Literal("UPDATEINTERVAL")},
    {Key::OffsetInDays, Literal("OFFSETINDAYS")},
};

// Takes the value behind the line's first "=" for the key and empties the line. False when the
// line has no "=" (which is also the case for a second key on a line already emptied) or a
// number is malformed.
bool TakeKey(DaemonConfig& config, Reading& reading, Key key, std::span<char> line) {
    const TextPosition equals = FindChar(line, '=');
    if (equals == NotFound) return false;
    DeleteChars(line, 0, static_cast<std::size_t>(equals) + 1);

    switch (key) {
        case Key::MessageText:
            RemoveTrailingSpaces(line);
            CopyText(config.messageText, line);
            reading.messageSeen = true;
            break;
        case Key::IdString:
            RemoveLeadingSpaces(line);
            CopyText(config.idString, line);
            break;
        case Key::UpdateInterval:
            if (!ReadNumber(line, config.updateInterval)) return false;
            reading.intervalSeen = true;
            break;
        case Key::OffsetInDays:
            if (!ReadNumber(line, config.offsetInDays)) return false;
            reading.offsetSeen = true;
            break;
    }
    line[0] = 0;
    return true;
}

// Handles one line as read; false on a defect, which ends the reading.
bool HandleLine(DaemonConfig& config, Reading& reading, std::span<char> line) {
    RemoveLeadingSpaces(line);
    if (TextLength(line) == 0 || line[0] == ';') return true;

    char upper[configLineCapacity];
    CopyText(upper, line);
    ToUpperCase(upper);

    for (const KeyName& keyName : keyNames) {
        if (FindText(upper, keyName.name) == NotFound) continue;
        if (!TakeKey(config, reading, keyName.key, line)) return false;
    }

    if (TextLength(line) != 0 && reading.nextSlot <= maxTargetFiles) {
        CopyText(config.fileNames[reading.nextSlot - 1], line);
        ++reading.nextSlot;
    }
    return true;
}

}  // namespace

bool ReadDaemonConfig(DaemonConfig& config, std::span<const char> programName) {
    zeroFill = true;
    config = DaemonConfig{};
    Reading reading;

    char configName[configNameCapacity];
    CopyText(configName, programName);
    ChangeExtension(configName, Literal("CFG"));
    // A name cut at the capacity would denote another file.
    if (TextLength(configName) == configNameCapacity) return false;
    if (!FileExists(configName)) return false;

    LineFile file;
    OpenRead(file, configName);
    char line[configLineCapacity];
    while (ReadLine(file, line)) {
        if (!HandleLine(config, reading, line)) {
            reading.error = true;
            break;
        }
    }
    config.fileCount = static_cast<std::uint16_t>(reading.nextSlot - 1);
    Close(file);

    if (reading.error || !reading.messageSeen || !reading.intervalSeen || !reading.offsetSeen) return false;
    if (config.fileCount == 0) return false;
    for (std::size_t index = 0; index < config.fileCount; ++index) {
        if (!FileExists(config.fileNames[index])) return false;
    }
    return true;
}
