// SPDX-License-Identifier: ISC
// The daemon's configuration: the file beside the program (its name with the extension "CFG"),
// read once at start-up into DaemonConfig, which nothing changes afterwards.
#pragma once

#include "common/text.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t maxTargetFiles = 10;

struct DaemonConfig {
    char messageText[nameCapacity];    // message format, "MESSAGETEXT"
    char idString[shortTextCapacity];  // marker text, "ID-STRING"; empty when absent
    std::uint16_t updateInterval;      // seconds between update cycles, "UPDATEINTERVAL"
    std::uint16_t offsetInDays;        // days added to the uptime, "OFFSETINDAYS"
    std::uint16_t fileCount;           // 1..10 once accepted
    char fileNames[maxTargetFiles][nameCapacity];
};

// The first defect of a configuration, in the order the reader meets them: the file itself, then
// its lines from the top, then what is absent at the end, then the named files in their order.
enum class ConfigDefect : std::uint8_t {
    None,
    Missing, LinkNotFollowed, NotRegular, Unreadable,   // the configuration file itself
    NoEquals, KeyInFileName, SecondKey, NotANumber,     // a line
    NoMessageText, NoUpdateInterval, NoOffsetInDays, NoFileName,  // absent when the reading ends
    TargetMissing,                                      // the line that names the file
    NotOwned, WritableByOthers, TooLarge,               // the configuration file itself
    TargetIsConfiguration, TargetIsTemporaryName,       // the line that names the file
    TargetSteeredByAnother,                             // ... (the superuser's, through another's link)
    TargetUnreachable,                                  // ... (it may exist: the system's error says why)
};

// The largest configuration read: ten names and four keys fill a few kilobytes.
inline constexpr std::uint64_t configSizeLimit = std::uint64_t{1} << 20;

// File names beyond the tenth that a report names one by one; it counts the rest.
inline constexpr std::size_t shownIgnoredNames = 10;

struct ConfigReport {
    char fileName[nameCapacity];          // the configuration file's name, as formed from the program's
    ConfigDefect defect;
    std::uint32_t lineNumber;             // 1-based; 0 for a defect that has no line
    char line[shortTextCapacity + 1];     // the line of the defect as read, terminated
    const char* keyName;                  // the key a line's defect concerns, or nullptr
    int error;                            // the system's error where it says more than the defect
    // The file-name lines beyond the tenth, which the daemon ignores: their count, and the first
    // of them with their line numbers.
    std::uint32_t ignoredCount;
    std::uint32_t ignoredLines[shownIgnoredNames];
    char ignoredNames[shownIgnoredNames][shortTextCapacity];
};

// Reads and checks the configuration file named after the program (argument 0: its extension
// becomes "CFG"). True when the configuration is complete, every named file exists and is neither
// the configuration file itself nor at another named file's temporary name, and the configuration
// file is a regular file of at most configSizeLimit bytes that only its owner, the runner or root,
// may write; false on the first defect, which the report describes, after which the caller ends
// the program. The name is one of at most argumentCapacity characters: the program refuses a
// longer one before it reads, since cut short it would name another file.
[[nodiscard]] bool ReadDaemonConfig(DaemonConfig& config, std::span<const char> programName, ConfigReport& report);

// Reads and checks the configuration file of the name itself ("mervik --check CONFIG"), as
// ReadDaemonConfig does; the name too is one of at most argumentCapacity characters.
[[nodiscard]] bool ReadDaemonConfigFile(DaemonConfig& config, std::span<const char> configName, ConfigReport& report);
