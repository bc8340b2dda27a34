// SPDX-License-Identifier: ISC
// The daemon's update cycle: the uptime read once, then every configured file rewritten so that the
// lines holding the marker text give way to one freshly formatted message line, then the pause.
// The time unit of the pause is the tick, one millisecond shorter than the scheduler's time slice.
#pragma once

#include "common/rewrite.h"
#include "common/uptime.h"
#include "daemon/config.h"

#include <cstddef>
#include <cstdint>
#include <span>


// 1000 div the time slice, remainder dropped; 0 for a slice above 1000 ms.
std::uint16_t TicksPerSecond(std::uint16_t cmsecMinSlice);

// Milliseconds that SleepTicks(ticks) sleeps: ticks * (slice - 1), formed in 32 bits.
std::uint32_t TickMilliseconds(std::uint32_t ticks, std::uint16_t cmsecMinSlice);

// Ticks of the pause between cycles: ticksPerSecond * updateInterval, without loss.
std::uint32_t PauseTicks(std::uint16_t ticksPerSecond, std::uint16_t updateInterval);

// Rewrites one configured file with the cycle's uptime: every line that contains idString (exact
// bytes) is dropped, and the message stands once where the first of them stood, or as the last line
// when none does. A file that no longer exists, or cannot be rewritten whole, is left as it is.
// A file left for what it holds is remembered in the file's refusal and left at once while it
// stays the same. True when the file was replaced.
bool RewriteTarget(Rewrite& rewrite, std::span<const char> fileName, const DaemonConfig& config,
                   const UptimeParts& parts, std::span<char> line, Refusal& refusal);

// What RewriteTarget would meet with the uptime, found by the rewrite's check (CheckRewrite) with
// the same line rule, the message formatted where the cycle formats it; nothing is written and no
// refusal is remembered. The first failure; why None when the file would be rewritten.
[[nodiscard]] RewriteFailure CheckTarget(Rewrite& rewrite, std::span<const char> fileName, const DaemonConfig& config,
                                         const UptimeParts& parts, std::span<char> line);

// One cycle without its pause: the uptime from the counter reading, then every configured file in
// order, each with its own refusal (refusals holds one per configured file). outcomes, where given,
// receives why each file was left (why None: the file is current).
void RunCycle(Rewrite& rewrite, const DaemonConfig& config, UptimeClock& clock, std::uint64_t msecs,
              std::span<char> line, std::span<Refusal> refusals, std::span<RewriteFailure> outcomes = {});
