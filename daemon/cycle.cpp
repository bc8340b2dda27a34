// SPDX-License-Identifier: ISC
#include "daemon/cycle.h"

#include "common/line_file.h"
#include "common/text.h"

namespace {

constexpr std::uint32_t msecsPerSecond = 1000;

// The message is written once per file, at the first marker line or at the end. A check
// (rewrite.probe) formats it at the same place and writes nothing.
void WriteMessageOnce(Rewrite& rewrite, const DaemonConfig& config, const UptimeParts& parts, bool& messageWritten) {
    if (messageWritten) return;
    char message[shortTextCapacity];
    messageWritten = true;
    // A message with a Ctrl-Z leaves the file for this cycle; the next has another.
    if (!FormatUptimeMessage(config.messageText, parts, message)) {
        LeaveFile(rewrite, LeftAlone::MessageNotWritable);
        return;
    }
    if (rewrite.probe) return;
    WriteText(rewrite.output, message);
    WriteLineEnd(rewrite.output);
}

// The daemon's line rule over every line of the file: a line holding idString gives way to the
// message, once; every other line is written as it was read.
void CopyWithMessage(Rewrite& rewrite, const DaemonConfig& config, const UptimeParts& parts, std::span<char> line) {
    bool messageWritten = false;
    std::size_t length = 0;  // the rule works on the line's text, up to its terminator
    while (ReadNextLine(rewrite, line, length)) {
        if (FindText(line, config.idString) != NotFound) {
            WriteMessageOnce(rewrite, config, parts, messageWritten);
        } else if (!rewrite.probe) {
            WriteText(rewrite.output, line);
            WriteLineEnd(rewrite.output);
        }
    }
    WriteMessageOnce(rewrite, config, parts, messageWritten);
}

}  // namespace

std::uint16_t TicksPerSecond(std::uint16_t cmsecMinSlice) {
    // Keeps a zero slice out of the division; a slice of 32 gives 1000 / 32 = 31 ticks.
    if (cmsecMinSlice == 0) return 0;
    return static_cast<std::uint16_t>(msecsPerSecond / cmsecMinSlice);
}

std::uint32_t TickMilliseconds(std::uint32_t ticks, std::uint16_t cmsecMinSlice) {
    // Without the zero case, 0 - 1U would wrap to 4294967295. Slice 32 and interval 60 make 31 *
    // 60 = 1860 ticks of 31 ms, a pause of 57660 ms.
    std::uint32_t tickLength = cmsecMinSlice == 0 ? 0 : cmsecMinSlice - 1U;
    return ticks * tickLength;
}

std::uint32_t PauseTicks(std::uint16_t ticksPerSecond, std::uint16_t updateInterval) {
    // Widened first: two 16-bit values would multiply as int, which 65535 * 65535 overflows.
    return static_cast<std::uint32_t>(ticksPerSecond) * updateInterval;
}

bool RewriteTarget(Rewrite& rewrite, std::span<const char> fileName, const DaemonConfig& config,
                   const UptimeParts& parts, std::span<char> line, Refusal& refusal) {
    if (StillRefused(rewrite, fileName, refusal)) return false;
    if (!BeginRewrite(rewrite, fileName, MissingFile::Skip)) {
        RememberRefusal(rewrite, refusal);
        return false;
    }
    CopyWithMessage(rewrite, config, parts, line);
    bool replaced = FinishRewrite(rewrite);
    RememberRefusal(rewrite, refusal);
    return replaced;
}

RewriteFailure CheckTarget(Rewrite& rewrite, std::span<const char> fileName, const DaemonConfig& config,
                           const UptimeParts& parts, std::span<char> line) {
    if (!BeginCheck(rewrite, fileName, MissingFile::Skip)) return rewrite.failure;
    CopyWithMessage(rewrite, config, parts, line);
    return FinishCheck(rewrite);
}

void RunCycle(Rewrite& rewrite, const DaemonConfig& config, UptimeClock& clock, std::uint64_t msecs,
              std::span<char> line, std::span<Refusal> refusals, std::span<RewriteFailure> outcomes) {
    UptimeParts parts = ReadUptime(clock, msecs, config.offsetInDays);
    for (std::size_t i = 0; i < config.fileCount; ++i) {
        const bool replaced = RewriteTarget(rewrite, config.fileNames[i], config, parts, line, refusals[i]);
        // The files share one Rewrite, so the failure is copied out before the next file reuses
        // it. The bound allows for outcomes being empty.
        if (i < outcomes.size()) outcomes[i] = replaced ? RewriteFailure{} : rewrite.failure;
    }
}
