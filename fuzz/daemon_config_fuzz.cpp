// SPDX-License-Identifier: ISC
// The daemon's configuration reader over any configuration text. The text is written to
// mervik.CFG in a private directory and read as the daemon started as "<directory>/mervik" would.
// An accepted configuration is complete: every text terminated within its field, one to ten file
// names, each of an existing file; and reading it again gives the same record.
#include "common/line_file.h"
#include "daemon/config.h"
#include "fuzz_input.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string directory;
std::string configName;
std::string programName;

void RemoveDirectory() {
    unlink(configName.c_str());
    rmdir(directory.c_str());
}

void Prepare() {
    if (!directory.empty()) return;
    char pattern[] = "/tmp/fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    directory = pattern;
    configName = directory + "/mervik.CFG";
    programName = directory + "/mervik";
    std::atexit(RemoveDirectory);
}

bool Terminated(const char* text, std::size_t capacity) {
    return std::memchr(text, 0, capacity) != nullptr;
}

DaemonConfig first;
DaemonConfig second;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Prepare();
    int fd = open(configName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);

    std::span<const char> name(programName.c_str(), programName.size() + 1);
    static ConfigReport report;
    bool accepted = ReadDaemonConfig(first, name, report);
    if (accepted) {
        FUZZ_CHECK(Terminated(first.messageText, sizeof first.messageText));
        FUZZ_CHECK(Terminated(first.idString, sizeof first.idString));
        FUZZ_CHECK(first.fileCount >= 1 && first.fileCount <= maxTargetFiles);
        for (std::size_t i = 0; i < first.fileCount; ++i) {
            FUZZ_CHECK(Terminated(first.fileNames[i], sizeof first.fileNames[i]));
            FUZZ_CHECK(first.fileNames[i][0] != '\0');
            struct stat info {};
            FUZZ_CHECK(stat(first.fileNames[i], &info) == 0);
        }
        // Trailing blanks of the message and leading blanks of the marker are removed.
        std::size_t messageLength = std::strlen(first.messageText);
        FUZZ_CHECK(messageLength == 0 || first.messageText[messageLength - 1] != ' ');
        FUZZ_CHECK(first.idString[0] != ' ');
    }
    FUZZ_CHECK(ReadDaemonConfig(second, name, report) == accepted);
    if (accepted) FUZZ_CHECK(std::memcmp(&first, &second, sizeof first) == 0);
    return 0;
}
