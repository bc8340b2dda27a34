// SPDX-License-Identifier: ISC
// The daemon's worker thread and the state the start-up hands it: written before the worker starts,
// read-only afterwards, so no lock guards it.
#pragma once

#include "common/allowed.h"
#include "common/uptime.h"
#include "daemon/config.h"

#include <cstdint>

extern DaemonConfig daemonConfig;
extern UptimeClock uptimeClock;
extern std::uint16_t cmsecMinSlice;
extern std::uint16_t ticksPerSecond;
extern AllowedDirectories allowedDirectories;  // the targets' directories at the start
// Standard error is the journal's stream: the worker's lines carry their priority.
extern bool journalStream;

// The worker's procedure: lowers its own priority to the idle-time class, then runs update cycles
// for ever, pausing updateInterval seconds (counted in ticks) between them. A file whose state
// changes gets its line on standard error; the service manager gets the files' status after the
// first cycle and at every change.
void RunUpdateCycles();

// One cycle over every file, without the worker: each file left alone is named on standard error.
// The exit code: 0 every file rewritten, 1 some file left alone.
int RunSingleCycle();
