// SPDX-License-Identifier: ISC
#include "daemon/check.h"

#include "common/allowed.h"
#include "common/diagnostic.h"
#include "common/formatter.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "common/uptime.h"
#include "daemon/config.h"
#include "daemon/cycle.h"
#include "platform/clock.h"
#include "platform/confine.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// One line of the report, built up and then written whole; what it shows of a name or a line has
// every byte that is not printable as \xHH (AppendShown), so it stays one line that says what the
// configuration holds.
using ReportLine = MessageLine;

void AppendChar(ReportLine& out, char character) {
    if (out.length + 1 < messageLineCapacity) out.text[out.length++] = character;
}

bool Write(ReportLine& out) {
    AppendChar(out, '\n');
    bool written = WriteStandardOutput(std::span<const char>(out.text, out.length));
    out = ReportLine{};
    return written;
}

void AppendReason(ReportLine& out, const ConfigReport& report) {
    const char* key = report.keyName != nullptr ? report.keyName : "";
    switch (report.defect) {
        case ConfigDefect::Missing: Append(out, "no such file or directory"); break;
        case ConfigDefect::LinkNotFollowed: Append(out, "a symbolic link that is not followed (another user's)"); break;
        case ConfigDefect::NotRegular: Append(out, "not a regular file"); break;
        case ConfigDefect::Unreadable:
            Append(out, "cannot be read");
            if (report.error != 0) {
                Append(out, ": ");
                AppendErrorWords(out, report.error);
            }
            break;
        case ConfigDefect::NoEquals:
            Append(out, key);
            Append(out, " without \"=\"");
            break;
        case ConfigDefect::KeyInFileName:
            Append(out, "a file name may not hold the key name ");
            Append(out, key);
            break;
        case ConfigDefect::SecondKey:
            Append(out, "a second key on one line: ");
            Append(out, key);
            break;
        case ConfigDefect::NotANumber:
            Append(out, key);
            Append(out, " is not a number (decimal digits only, no blanks)");
            break;
        case ConfigDefect::NoMessageText: Append(out, "no MESSAGETEXT line"); break;
        case ConfigDefect::NoUpdateInterval: Append(out, "no UPDATEINTERVAL line"); break;
        case ConfigDefect::NoOffsetInDays: Append(out, "no OFFSETINDAYS line"); break;
        case ConfigDefect::NoFileName: Append(out, "no file name"); break;
        case ConfigDefect::TargetMissing: Append(out, "no such file or directory"); break;
        case ConfigDefect::TargetUnreachable:
            if (report.error == EACCES || report.error == EPERM) {
                Append(out, "a directory on its way may not be searched");
            } else {
                Append(out, "could not be read: ");
                AppendErrorWords(out, report.error);
            }
            break;
        case ConfigDefect::NotOwned: Append(out, "owned by another user than the runner and root"); break;
        case ConfigDefect::WritableByOthers:
            Append(out, "writable by others than its owner (chmod go-w ");
            AppendShown(out, report.fileName);
            Append(out, ")");
            break;
        case ConfigDefect::TooLarge: Append(out, "larger than 1 MiB"); break;
        case ConfigDefect::TargetIsConfiguration: Append(out, "the configuration file itself"); break;
        case ConfigDefect::TargetIsTemporaryName: Append(out, "the temporary name of another named file"); break;
        case ConfigDefect::TargetSteeredByAnother:
            Append(out, "another user's symbolic link into a directory that user does not own");
            break;
        default: Append(out, "not accepted"); break;
    }
}

// "FILE:LINE: reason: the line", or "FILE: reason" for a defect that has no line.
void AppendDefect(ReportLine& out, const ConfigReport& report) {
    AppendShown(out, report.fileName);
    Append(out, ":");
    if (report.lineNumber != 0) {
        AppendNumber(out, report.lineNumber);
        Append(out, ":");
    }
    Append(out, " ");
    AppendReason(out, report);
    if (report.lineNumber != 0) {
        Append(out, ": ");
        AppendShown(out, report.line);
    }
}

bool ReportDefect(const ConfigReport& report) {
    ReportLine out;
    AppendDefect(out, report);
    return Write(out);
}

bool ReportValue(const char* key, std::span<const char> value) {
    ReportLine out;
    Append(out, key);
    Append(out, "=");
    AppendShown(out, value);
    return Write(out);
}

bool ReportNumber(const char* key, std::uint16_t value) {
    ReportLine out;
    Append(out, key);
    Append(out, "=");
    AppendNumber(out, value);
    return Write(out);
}

// The rewrite the check runs, and its line buffer, of the daemon's capacity.
Rewrite checkRewrite;
char checkLine[lineCapacity];

// Whether other writers' saves are guarded by a read lease on the file: one who opens it for
// writing during the final checks and the exchange waits in its open until the exchange stands or
// has been undone. Where no lease can be had, the checks of times, bytes and attributes stand alone.
void AppendLease(ReportLine& out, const Guard& guard) {
    switch (guard.lease) {
        case LeaseState::Held: Append(out, ", guarded by a lease"); break;
        case LeaseState::Refused: Append(out, ", not guarded by a lease now: open for writing by another process"); break;
        default:
            Append(out, ", not guarded by a lease: ");
            if (guard.leaseError == EACCES || guard.leaseError == EPERM) {
                Append(out, "another user's file (the runner lacks CAP_LEASE)");
            } else if (guard.leaseError == EINVAL || guard.leaseError == ENOSYS || guard.leaseError == ENOTSUP) {
                Append(out, "the file system grants none (or leases are disabled)");
            } else {
                Append(out, "the system refuses one");
            }
            break;
    }
}

// "NAME: rewritten" or "NAME: left alone: reason", as the rewrite's own steps and the cycle's line
// rule find it with the uptime of now; leftAlone counts the second kind.
bool ReportTarget(std::span<const char> name, const DaemonConfig& config, const UptimeParts& parts, bool& leftAlone) {
    const RewriteFailure failure = CheckTarget(checkRewrite, name, config, parts, checkLine);
    ReportLine out;
    AppendShown(out, name);
    if (failure.why == LeftAlone::None) {
        Append(out, ": rewritten");
        if (checkRewrite.checkMadeNoCopy) Append(out, " (the copy not tried: the file system has no unnamed files)");
        AppendLease(out, checkRewrite.guard);
    } else {
        leftAlone = true;
        Append(out, ": left alone: ");
        Append(out, FailureText(failure.why, failure.error));
    }
    return Write(out);
}

// The directories of the targets, beneath which the check confines itself as the daemon does
// before it tries a target (it makes an unnamed copy in each target's directory).
AllowedDirectories checkAllowed;

Confinement ConfineToTheTargetsDirectories(const DaemonConfig& daemon) {
    for (std::size_t i = 0; i < daemon.fileCount; ++i) {
        int error = 0;
        static_cast<void>(AllowDirectoryOf(checkAllowed, daemon.fileNames[i], error));
    }
    checkRewrite.allowed = &checkAllowed;
    return ConfineBeneath(checkAllowed);
}

// What the check gave up, as the daemon gives it up at its start: the file system beyond its
// targets' directories where the kernel has Landlock, and the system calls it does not make; or
// the part that could not be set up, and why.
bool ReportConfinement(const Confinement& held) {
    ReportLine out;
    Append(out, "confinement: ");
    if (held.filesConfined) {
        Append(out, "files beneath the targets' directories (Landlock ABI ");
        AppendNumber(out, static_cast<std::uint32_t>(held.landlockAbi));
        Append(out, ")");
    } else if (held.landlockAbi == 0 && held.shortfall == ConfineShortfall::None) {
        Append(out, "files not confined (the kernel has no Landlock)");
    } else {
        Append(out, "files not confined");
    }
    if (held.callsFiltered) {
        Append(out, ", system calls filtered");
    } else if (!held.filterBuiltIn) {
        Append(out, ", system calls not filtered (sanitizer build)");
    } else if (held.shortfall == ConfineShortfall::None) {
        Append(out, ", system calls not filtered (the kernel has no seccomp filter)");
    } else {
        Append(out, ", system calls not filtered");
    }
    if (held.shortfall != ConfineShortfall::None) {
        Append(out, "; could not be set up: ");
        AppendConfinementShortfall(out, held);
    }
    return Write(out);
}

bool Warn(const ConfigReport& report, std::uint32_t lineNumber, const char* warning, std::span<const char> shown) {
    ReportLine out;
    AppendShown(out, report.fileName);
    Append(out, ":");
    if (lineNumber != 0) {
        AppendNumber(out, lineNumber);
        Append(out, ":");
    }
    Append(out, " warning: ");
    Append(out, warning);
    if (!shown.empty()) {
        Append(out, ": ");
        AppendShown(out, shown);
    }
    return Write(out);
}

// "FILE: note: text", a remark that warns of nothing.
bool Note(const ConfigReport& report, const char* note) {
    ReportLine out;
    AppendShown(out, report.fileName);
    Append(out, ": note: ");
    Append(out, note);
    return Write(out);
}

// Whether every line of the message holds the marker: a cycle drops the marker lines and writes
// the message once, so a message line without the marker stays, and every cycle adds another.
// The message's own line ends ("\n" gives CR LF) make it several lines of the file.
enum class MarkerCover : std::uint8_t { Every, None, NotEvery };

MarkerCover CoverOfMarker(std::span<const char> message, std::span<const char> idString) {
    if (TextLength(idString) == 0) return MarkerCover::None;
    bool some = false;
    bool all = true;
    char piece[shortTextCapacity + 1];
    const std::size_t length = TextLength(message);
    for (std::size_t start = 0; start <= length;) {
        std::size_t end = start;
        std::size_t kept = 0;
        while (end < length && message[end] != '\n') {
            if (message[end] != '\r') piece[kept++] = message[end];
            ++end;
        }
        piece[kept] = '\0';
        const bool holds = FindText(piece, idString) != NotFound;
        some = some || holds;
        all = all && holds;
        start = end + 1;
    }
    return all ? MarkerCover::Every : some ? MarkerCover::NotEvery : MarkerCover::None;
}

// A valid configuration that surely does not do what it is meant to: files that grow at every
// cycle, names the daemon ignores. True when there was such a thing; written is false when the
// report could not be written.
bool ReportWarnings(const DaemonConfig& config, const ConfigReport& report, const UptimeParts& parts, bool& written) {
    char message[shortTextCapacity];
    FormatUptimeMessage(config.messageText, parts, message);
    bool warned = false;
    const std::span<const char> none;
    switch (CoverOfMarker(message, config.idString)) {
        case MarkerCover::Every: break;
        case MarkerCover::None:
            warned = true;
            written = written && Warn(report, 0,
                                      TextLength(config.idString) == 0
                                          ? "no ID-STRING: every cycle adds one more message line to each file"
                                          : "the message does not contain the ID-STRING: every cycle adds one more "
                                            "message line to each file",
                                      none);
            break;
        case MarkerCover::NotEvery:
            warned = true;
            written = written && Warn(report, 0,
                                      "a line of the message does not contain the ID-STRING: every cycle adds it "
                                      "once more to each file",
                                      none);
            break;
    }
    const FormatStops stops = FindUptimeFormatStops(config.messageText);
    if (stops.mayMakeCtrlZ) {
        warned = true;
        written = written && Warn(report, 0,
                                  "MESSAGETEXT can make a Ctrl-Z (a %c or %s conversion, an escape such as \\26): "
                                  "a file is left in every cycle whose message holds one",
                                  none);
    }
    if (stops.endsAtZero) {
        // Not a warning: the message is written, up to the zero byte.
        written = written && Note(report, "MESSAGETEXT makes a zero byte (an escape such as \\0): the message ends there");
    }
    const std::uint32_t shown = std::min<std::uint32_t>(report.ignoredCount, shownIgnoredNames);
    for (std::uint32_t i = 0; i < shown; ++i) {
        written = written && Warn(report, report.ignoredLines[i], "ignored: only ten files", report.ignoredNames[i]);
    }
    if (report.ignoredCount > shown) {
        ReportLine out;
        AppendShown(out, report.fileName);
        Append(out, ": warning: ");
        AppendNumber(out, report.ignoredCount - shown);
        Append(out, " more file names ignored: only ten files");
        written = written && Write(out);
    }
    return warned || report.ignoredCount != 0;
}

// The report of a configuration read (valid or not); its exit code.
int ReportConfig(bool valid, const DaemonConfig& config, const ConfigReport& report) {
    if (!valid) {
        (void)ReportDefect(report);
        return exitCommandLineError;
    }
    bool written = ReportValue("MESSAGETEXT", config.messageText) && ReportValue("ID-STRING", config.idString) &&
                   ReportNumber("UPDATEINTERVAL", config.updateInterval) &&
                   ReportNumber("OFFSETINDAYS", config.offsetInDays);
    const Confinement held = ConfineToTheTargetsDirectories(config);
    // The uptime as a cycle starting now would read it, for every file and the warnings.
    UptimeClock clock;
    const UptimeParts parts = ReadUptime(clock, ReadMsecs(), config.offsetInDays);
    bool leftAlone = false;
    for (std::size_t i = 0; i < config.fileCount && written; ++i) {
        written = ReportTarget(config.fileNames[i], config, parts, leftAlone);
    }
    const bool warned = written && ReportWarnings(config, report, parts, written);
    written = written && ReportConfinement(held);
    if (!written) return exitCommandLineError;
    const bool shortfall = held.shortfall != ConfineShortfall::None;
    return leftAlone || warned || shortfall ? exitFileLeftAlone : exitNormal;
}

DaemonConfig config;
ConfigReport report;

}  // namespace

void SayConfigDefect(const ConfigReport& defect) {
    ReportLine out;
    Append(out, "mervik: ");
    AppendDefect(out, defect);
    AppendChar(out, '\n');
    (void)WriteStandardError(std::span<const char>(out.text, out.length));
}

int CheckDaemonConfig(std::span<const char> programName, bool programNameTooLong) {
    if (programNameTooLong) {
        ReportLine out;
        Append(out, "mervik: the program's name is longer than 128 characters");
        (void)Write(out);
        return exitCommandLineError;
    }
    const bool valid = ReadDaemonConfig(config, programName, report);
    return ReportConfig(valid, config, report);
}

int CheckConfigFile(std::span<const char> configName) {
    const bool valid = ReadDaemonConfigFile(config, configName, report);
    return ReportConfig(valid, config, report);
}
