// SPDX-License-Identifier: ISC
#include "daemon/worker.h"

#include "common/diagnostic.h"
#include "common/rewrite.h"
#include "daemon/cycle.h"
#include "daemon/status.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/threads.h"

#include <cstring>
#include <memory>

DaemonConfig daemonConfig;
UptimeClock uptimeClock;
std::uint16_t cmsecMinSlice = 0;
std::uint16_t ticksPerSecond = 0;
AllowedDirectories allowedDirectories;
bool journalStream = false;

namespace {

// The worker's rewrite state, stream buffers and names, kept off its small stack, what it
// remembers of the files it left for what they hold, and what it last told of each file.
Rewrite rewrite;
Refusal refusals[maxTargetFiles];
RewriteFailure outcomes[maxTargetFiles];
TargetWatch watches[maxTargetFiles];
// Kept off the worker's stack as well.
MessageLine changeLine;
MessageLine status;
MessageLine statusSent;
bool statusEverSent = false;

void SleepTicks(std::uint32_t ticks) {
    if (!DosSleep(TickMilliseconds(ticks, cmsecMinSlice))) RunTimeError("DosSleep", exitSleepFailed);
}

// Tells what changed in the cycle: a line for each file whose state changed, and the status where
// it differs from the one sent last.
void TellChanges() {
    for (std::size_t i = 0; i < daemonConfig.fileCount; ++i) {
        const TargetChange change = WatchTarget(watches[i], outcomes[i]);
        if (change == TargetChange::None) continue;
        changeLine = MessageLine{};
        FormatChange(changeLine, change, daemonConfig.fileNames[i], watches[i].told, journalStream);
        // A reader that does not keep up loses the line; the rewriting never waits for it.
        (void)SayLineWithoutWaiting(changeLine);
    }
    status = MessageLine{};
    Append(status, "STATUS=");
    FormatStatus(status, daemonConfig, watches);
    const bool same = statusEverSent && status.length == statusSent.length &&
                      std::memcmp(status.text, statusSent.text, status.length) == 0;
    if (same) return;
    (void)NotifyServiceManager(std::span<const char>(status.text, status.length));
    statusSent = status;
    statusEverSent = true;
}

}  // namespace

void RunUpdateCycles() {
    if (!SetIdlePriority()) RunTimeError("DosSetPrty", exitSetPriorityFailed);
    rewrite.allowed = &allowedDirectories;
    for (;;) {
        // The line buffer is held only while the cycle works, not during the pause.
        std::unique_ptr<char[]> line = FarAllocate(lineCapacity);
        RunCycle(rewrite, daemonConfig, uptimeClock, ReadMsecs(), std::span<char>(line.get(), lineCapacity),
                 refusals, outcomes);
        line.reset();
        TellChanges();
        SleepTicks(PauseTicks(ticksPerSecond, daemonConfig.updateInterval));
    }
}

int RunSingleCycle() {
    rewrite.allowed = &allowedDirectories;
    std::unique_ptr<char[]> line = FarAllocate(lineCapacity);
    RunCycle(rewrite, daemonConfig, uptimeClock, ReadMsecs(), std::span<char>(line.get(), lineCapacity), refusals,
             outcomes);
    bool leftAlone = false;
    for (std::size_t i = 0; i < daemonConfig.fileCount; ++i) {
        if (outcomes[i].why == LeftAlone::None) continue;
        leftAlone = true;
        MessageLine message;
        FormatChange(message, TargetChange::LeftAlone, daemonConfig.fileNames[i], outcomes[i], false);
        (void)SayLine(message);
    }
    return leftAlone ? exitFileLeftAlone : exitNormal;
}
