// SPDX-License-Identifier: ISC
// The daemon's configuration reader. Each line is trimmed of leading spaces and then is a comment,
// a key line (it holds a key name anywhere, in any letter case) or a target file name. A key takes
// what stands behind the first "=" of its line; the first defect stops the reading.
#include "daemon/config.h"

#include "common/line_file.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned numberBase = 10;
constexpr std::uint32_t lowSixteenBits = 0xFFFF;
constexpr std::size_t readBlock = 4096;               // the configuration is read a block at a time
constexpr std::uint32_t writableByOthers = 0022;      // the group's and others' write bits

// A value is what follows the "=" of a line of at most shortTextCapacity characters, so it is
// always shorter than the line and fits every field with its terminator; a file-name line fits
// a file-name slot whole.
static_assert(sizeof(DaemonConfig::messageText) > shortTextCapacity - 1);
static_assert(sizeof(DaemonConfig::idString) > shortTextCapacity - 1);
static_assert(sizeof(DaemonConfig::fileNames[0]) > shortTextCapacity);

void RemoveLeadingSpaces(std::span<char> text) {
    while (text[0] == ' ') DeleteChars(text, 0, 1);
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
    ConfigDefect defect = ConfigDefect::None;
    const char* keyName = nullptr;  // the key of a line's defect
    bool messageSeen = false;
    bool intervalSeen = false;
    bool offsetSeen = false;
    std::size_t nextSlot = 1;  // 1-based slot of fileNames that the next file-name line fills
    std::uint32_t slotLines[maxTargetFiles] = {};  // the line that filled each slot
    ConfigReport* report = nullptr;  // where the names beyond the tenth are noted
};

enum class Key : std::uint8_t { MessageText, IdString, UpdateInterval, OffsetInDays };

struct KeyName {
    Key key;
    const char* name;
};

// In the order they are tested; each test looks at the same upper-cased copy of the line.
const KeyName keyNames[] = {
    {Key::MessageText, "MESSAGETEXT"},
    {Key::IdString, "ID-STRING"},
    {Key::UpdateInterval, "UPDATEINTERVAL"},
    {Key::OffsetInDays, "OFFSETINDAYS"},
};

bool NotANumber(Reading& reading) {
    reading.defect = ConfigDefect::NotANumber;
    return false;
}

// Takes the value behind the line's first "=" for the key and empties the line. False, with the
// defect noted, when the line has no "=" (which is also the case for a second key on a line already
// emptied) or a number is malformed.
bool TakeKey(DaemonConfig& config, Reading& reading, Key key, std::span<char> line) {
    const TextPosition equals = FindChar(line, '=');
    if (equals == NotFound) {
        reading.defect = ConfigDefect::NoEquals;
        return false;
    }
    DeleteChars(line, 0, static_cast<std::size_t>(equals) + 1);

    switch (key) {
        case Key::MessageText:
            TrimTrailingBlanks(line);
            CopyText(config.messageText, line);
            reading.messageSeen = true;
            break;
        case Key::IdString:
            RemoveLeadingSpaces(line);
            CopyText(config.idString, line);
            break;
        case Key::UpdateInterval:
            if (!ReadNumber(line, config.updateInterval)) return NotANumber(reading);
            reading.intervalSeen = true;
            break;
        case Key::OffsetInDays:
            if (!ReadNumber(line, config.offsetInDays)) return NotANumber(reading);
            reading.offsetSeen = true;
            break;
    }
    line[0] = 0;
    return true;
}

// Why a key name on a line without "=" is there: a key line missing its "=" begins with the key; a
// key name further on is part of what would otherwise be a file name.
ConfigDefect MissingEqualsDefect(std::span<const char> upper, std::span<const char> name, bool keyTaken) {
    if (keyTaken) return ConfigDefect::SecondKey;
    return FindText(upper, name) == 0 ? ConfigDefect::NoEquals : ConfigDefect::KeyInFileName;
}

// Handles one line as read; false on a defect, which ends the reading.
bool HandleLine(DaemonConfig& config, Reading& reading, std::span<char> line, std::uint32_t lineNumber) {
    RemoveLeadingSpaces(line);
    if (TextLength(line) == 0 || line[0] == ';') return true;

    char upper[shortTextCapacity];
    CopyText(upper, line);
    ToUpperCase(upper);

    bool keyTaken = false;
    for (const KeyName& keyName : keyNames) {
        const std::span<const char> name(keyName.name, std::strlen(keyName.name) + 1);
        if (FindText(upper, name) == NotFound) continue;
        if (!TakeKey(config, reading, keyName.key, line)) {
            reading.keyName = keyName.name;
            if (reading.defect == ConfigDefect::NoEquals) reading.defect = MissingEqualsDefect(upper, name, keyTaken);
            return false;
        }
        keyTaken = true;
    }

    if (TextLength(line) != 0 && reading.nextSlot <= maxTargetFiles) {
        CopyText(config.fileNames[reading.nextSlot - 1], line);
        reading.slotLines[reading.nextSlot - 1] = lineNumber;
        ++reading.nextSlot;
    } else if (TextLength(line) != 0 && reading.report != nullptr) {
        ConfigReport& report = *reading.report;
        if (report.ignoredCount < shownIgnoredNames) {
            report.ignoredLines[report.ignoredCount] = lineNumber;
            CopyText(report.ignoredNames[report.ignoredCount], line);
        }
        ++report.ignoredCount;
    }
    return true;
}

// The configuration says which files the runner's rights rewrite, and how: only the runner or root
// may have made it, and no one else may change it. With an ACL the group bits are its mask, which
// bounds every entry but the owner's, so the mode tells whether any entry lets another user write.
ConfigDefect TrustDefect(const FileInfo& info) {
    if (info.owner != ProcessUserId() && info.owner != superuserId) return ConfigDefect::NotOwned;
    if ((info.mode & writableByOthers) != 0) return ConfigDefect::WritableByOthers;
    return ConfigDefect::None;
}

// Opens the configuration file without waiting on it (a FIFO), following a symbolic link only under
// the link rule (so the superuser never shows lines of a file another user's link leads to), and
// refuses what is not a regular file (a device such as /dev/zero would never end), a file that
// someone other than the runner and root could have written, and a file too large to be one.
// The checks are made on the open file, which is the one read. Where the system refused the open
// or the look at the open file, error receives its error code.
ConfigDefect OpenConfigFile(LineFile& file, const char* name, FileInfo& info, std::span<char> stream, int& error) {
    static ResolvedName walk;
    int fd = SysOpenReadResolved(std::span<const char>(name, std::strlen(name) + 1), walk);
    if (fd == -EPERM) return ConfigDefect::LinkNotFollowed;
    if (fd == -ENOENT || fd == -ENOTDIR) return ConfigDefect::Missing;
    if (fd < 0) {
        error = -fd;
        return ConfigDefect::Unreadable;
    }
    ConfigDefect defect = ConfigDefect::None;
    if (int described = SysStat(fd, info); described != 0) {
        error = described;
        defect = ConfigDefect::Unreadable;
    } else if (info.kind != FileKind::Regular) {
        defect = ConfigDefect::NotRegular;
    } else {
        defect = TrustDefect(info);
    }
    if (defect == ConfigDefect::None && info.size > configSizeLimit) defect = ConfigDefect::TooLarge;
    if (defect != ConfigDefect::None) {
        SysClose(fd);
        return defect;
    }
    AdoptDescriptor(file, fd, FileAccess::Read);
    AssignBuffer(file, stream);
    return ConfigDefect::None;
}

// Reads the lines until the first defect. A line longer than the line buffer comes in pieces, and
// a Ctrl-Z within a line ends a piece; each piece is handled as a line of its own, all with the
// number of the line of the file they belong to. A file that grows past the size limit while it
// is read is refused as one too large; one whose reading fails, as one that cannot be read, with
// the system's error.
void ReadLines(DaemonConfig& config, Reading& reading, LineFile& file, ConfigReport& report) {
    char line[shortTextCapacity];
    std::uint32_t lineNumber = 0;
    bool continued = false;
    while (ReadLine(file, line)) {
        // A read that fails hands over what it had of its line as a line cut short: the reading
        // ends at the failure, and no line of it counts.
        if (file.source.failed) break;
        if (file.source.fetched > configSizeLimit) {
            reading.defect = ConfigDefect::TooLarge;
            return;
        }
        if (!continued) ++lineNumber;
        continued = file.lineLength == sizeof line || file.stoppedAtCtrlZ;
        std::memcpy(report.line, line, sizeof line);
        report.line[TextLength(line)] = '\0';
        if (!HandleLine(config, reading, line, lineNumber)) {
            report.lineNumber = lineNumber;
            report.keyName = reading.keyName;
            return;
        }
    }
    if (file.source.failed) {
        reading.defect = ConfigDefect::Unreadable;
        report.error = file.source.error;
    }
}

// The defect that shows only once every line has been read.
ConfigDefect AbsentDefect(const DaemonConfig& config, const Reading& reading) {
    if (!reading.messageSeen) return ConfigDefect::NoMessageText;
    if (!reading.intervalSeen) return ConfigDefect::NoUpdateInterval;
    if (!reading.offsetSeen) return ConfigDefect::NoOffsetInDays;
    if (config.fileCount == 0) return ConfigDefect::NoFileName;
    return ConfigDefect::None;
}

bool Reject(ConfigReport& report, ConfigDefect defect) {
    report.defect = defect;
    return false;
}

// Where a named file lies once its name is walked under the link rule, as the rewrite walks it.
struct TargetPlace {
    bool walked = false;
    bool steered = false;  // the superuser's walk, led by another user's link into another's directory
    FileInfo directory;
    FileInfo file;
    char leaf[leafCapacity];
    char temp[leafCapacity];  // its copy's name in the same directory
};

// 0 where the name denotes a file or a directory, links followed; else the system's error.
int ExistenceError(std::span<const char> name) {
    char terminated[pathCapacity];
    FileInfo info;
    if (!CopyName(terminated, name)) return ENAMETOOLONG;
    return SysStat(terminated, info);
}

// A name that surely denotes nothing, as against one the system could not look up: a directory
// on the way that the runner may not search, or an input/output error.
bool DenotesNothing(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

void LocateTarget(std::span<const char> name, TargetPlace& place) {
    static ResolvedName walk;
    place = TargetPlace{};
    if (SysResolveName(name, walk) != 0) return;
    place.steered = walk.steeredByAnother;
    place.walked = SysStat(walk.directory, place.directory) == 0 && TemporaryName(place.temp, walk.leaf) &&
                   SysStatAt(walk.directory, walk.leaf, place.file) == 0;
    std::memcpy(place.leaf, walk.leaf, sizeof place.leaf);
    SysClose(walk.directory);
}

// A named file that is the configuration itself would take the message in place of its marker
// lines, and one at another named file's temporary name would be removed as that file's leftover:
// judged by what the names denote, however they are spelled. A name whose walk fails is left to
// the rewrite, which says why.
ConfigDefect PlaceDefect(const TargetPlace places[], std::size_t count, std::size_t index, const FileInfo& configInfo) {
    const TargetPlace& place = places[index];
    // Whoever owns such a link would choose the directory the daemon is confined beneath.
    if (place.steered) return ConfigDefect::TargetSteeredByAnother;
    if (!place.walked) return ConfigDefect::None;
    if (SameFile(place.file, configInfo)) return ConfigDefect::TargetIsConfiguration;
    for (std::size_t other = 0; other < count; ++other) {
        const TargetPlace& beside = places[other];
        if (other != index && beside.walked && SameFile(place.directory, beside.directory) &&
            std::strcmp(place.leaf, beside.temp) == 0) {
            return ConfigDefect::TargetIsTemporaryName;
        }
    }
    return ConfigDefect::None;
}


// Reads the configuration file that the report names.
bool ReadNamedConfig(DaemonConfig& config, ConfigReport& report) {
    Reading reading;
    reading.report = &report;
    LineFile file;
    FileInfo configInfo;
    char stream[readBlock];
    ConfigDefect opened = OpenConfigFile(file, report.fileName, configInfo, stream, report.error);
    if (opened != ConfigDefect::None) return Reject(report, opened);
    ReadLines(config, reading, file, report);
    config.fileCount = static_cast<std::uint16_t>(reading.nextSlot - 1);
    Close(file);

    if (reading.defect != ConfigDefect::None) return Reject(report, reading.defect);
    report.line[0] = '\0';
    ConfigDefect absent = AbsentDefect(config, reading);
    if (absent != ConfigDefect::None) return Reject(report, absent);
    for (std::size_t index = 0; index < config.fileCount; ++index) {
        if (int error = ExistenceError(config.fileNames[index]); error != 0) {
            report.lineNumber = reading.slotLines[index];
            report.error = error;
            CopyText(report.line, config.fileNames[index]);
            return Reject(report, DenotesNothing(error) ? ConfigDefect::TargetMissing : ConfigDefect::TargetUnreachable);
        }
    }
    static TargetPlace places[maxTargetFiles];
    for (std::size_t index = 0; index < config.fileCount; ++index) LocateTarget(config.fileNames[index], places[index]);
    for (std::size_t index = 0; index < config.fileCount; ++index) {
        if (ConfigDefect defect = PlaceDefect(places, config.fileCount, index, configInfo); defect != ConfigDefect::None) {
            report.lineNumber = reading.slotLines[index];
            CopyText(report.line, config.fileNames[index]);
            return Reject(report, defect);
        }
    }
    return true;
}

}  // namespace

bool ReadDaemonConfig(DaemonConfig& config, std::span<const char> programName, ConfigReport& report) {
    config = DaemonConfig{};
    report = ConfigReport{};
    // At most argumentCapacity characters and ".CFG" fit the name's room whole.
    static_assert(argumentCapacity + 4 < nameCapacity);
    CopyText(report.fileName, programName);
    ChangeExtension(report.fileName, WithTerminator("CFG"));
    return ReadNamedConfig(config, report);
}

bool ReadDaemonConfigFile(DaemonConfig& config, std::span<const char> configName, ConfigReport& report) {
    config = DaemonConfig{};
    report = ConfigReport{};
    CopyText(report.fileName, configName);
    return ReadNamedConfig(config, report);
}
