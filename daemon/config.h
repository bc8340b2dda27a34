// The daemon's configuration: the file beside the program (its name with the extension "CFG"),
// read once at start-up into DaemonConfig, which nothing changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t maxTargetFiles = 10;
inline constexpr std::size_t configNameCapacity = 260;
inline constexpr std::size_t configLineCapacity = 256;

struct DaemonConfig {
    char messageText[260];       // message format, "MESSAGETEXT"
    char idString[256];          // marker text, "ID-STRING"; empty when absent
    std::uint16_t updateInterval;  // seconds between update cycles, "UPDATEINTERVAL"
    std::uint16_t offsetInDays;    // days added to the uptime, "OFFSETINDAYS"
    std::uint16_t fileCount;       // 1..10 once accepted
    char fileNames[maxTargetFiles][260];
};

// Reads and checks the configuration file named after the program (argument 0: its extension
// becomes "CFG"). Switches zeroFill on first. True when the configuration is complete and every
// named file exists; false on any defect, after which the caller ends the program.
[[nodiscard]] bool ReadDaemonConfig(DaemonConfig& config, std::span<const char> programName);
