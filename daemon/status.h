// SPDX-License-Identifier: ISC
// What the running daemon tells about its files: one line on standard error when a file's state
// changes ("mervik: NAME: left alone: REASON", later "mervik: NAME: rewritten again"), never one
// per cycle, and a status line for the service manager ("10 files: 9 current, 1 left alone: NAME:
// REASON"). A cause that the next cycle tries again (busy, changed while it was copied) is told
// only when two cycles in a row meet it.
#pragma once

#include "common/diagnostic.h"
#include "common/rewrite.h"
#include "daemon/config.h"

#include <cstdint>
#include <span>

// What the user was last told of one file, and what the cycle before met.
struct TargetWatch {
    RewriteFailure told;
    RewriteFailure last;
};

enum class TargetChange : std::uint8_t { None, LeftAlone, RewrittenAgain };

// Takes a cycle's outcome for the file and says what is to be told.
TargetChange WatchTarget(TargetWatch& watch, const RewriteFailure& outcome);

// The line of a change: "mervik: NAME: left alone: REASON" or "mervik: NAME: rewritten again",
// with the journal's priority in front ("<4>", "<6>") where standard error is the journal.
void FormatChange(MessageLine& line, TargetChange change, std::span<const char> name, const RewriteFailure& told,
                  bool journal);

// The status of every file as last told: "2 files: 1 current, 1 left alone: NAME: REASON", the
// files left alone each named, separated by "; ".
void FormatStatus(MessageLine& line, const DaemonConfig& config, std::span<const TargetWatch> watches);
