// SPDX-License-Identifier: ISC
#include "daemon/status.h"

#include "common/text.h"

#include <algorithm>
#include <cstring>

namespace {

// A cause that passes by itself: the next cycle is likely to find the file free and still.
bool MayPassByItself(LeftAlone why) {
    return why == LeftAlone::Busy || why == LeftAlone::Changed;
}

bool SameWords(const RewriteFailure& a, const RewriteFailure& b) {
    // Compares the wording the user would see, so causes that read alike count as one and bring no
    // second line.
    return std::strcmp(FailureText(a.why, a.error), FailureText(b.why, b.error)) == 0;
}

}  // namespace

TargetChange WatchTarget(TargetWatch& watch, const RewriteFailure& outcome) {
    TargetChange change = TargetChange::None;
    if (outcome.why == LeftAlone::None) {
        if (watch.told.why != LeftAlone::None) change = TargetChange::RewrittenAgain;
        watch.told = RewriteFailure{};
    } else if (MayPassByItself(outcome.why) && watch.last.why != outcome.why) {
        // Met once: said only if the next cycle meets it again.
    } else if (watch.told.why == LeftAlone::None || !SameWords(watch.told, outcome)) {
        change = TargetChange::LeftAlone;
        watch.told = outcome;
    }
    watch.last = outcome;
    return change;
}

void FormatChange(MessageLine& line, TargetChange change, std::span<const char> name, const RewriteFailure& told,
                  bool journal) {
    // The journal reads a priority only at the start of a line, so it goes in ahead of everything
    // else.
    if (journal) Append(line, change == TargetChange::LeftAlone ? "<4>" : "<6>");
    Append(line, "mervik: ");
    AppendShown(line, name);
    if (change == TargetChange::LeftAlone) {
        Append(line, ": left alone: ");
        Append(line, FailureText(told.why, told.error));
    } else {
        Append(line, ": rewritten again");
    }
}

void FormatStatus(MessageLine& line, const DaemonConfig& config, std::span<const TargetWatch> watches) {
    std::uint32_t leftAlone = 0;
    const std::size_t count = std::min<std::size_t>(config.fileCount, watches.size());
    // Counts what was told, not what was last met: a file found busy once, with nothing told
    // before, still counts as current.
    for (std::size_t i = 0; i < count; ++i) leftAlone += watches[i].told.why != LeftAlone::None;
    AppendNumber(line, config.fileCount);
    Append(line, config.fileCount == 1 ? " file: " : " files: ");
    // Cannot fall below zero, since leftAlone is at most count and count at most fileCount.
    AppendNumber(line, static_cast<std::uint32_t>(config.fileCount - leftAlone));
    Append(line, " current");
    if (leftAlone == 0) return;
    Append(line, ", ");
    AppendNumber(line, leftAlone);
    Append(line, " left alone: ");
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const RewriteFailure& told = watches[i].told;
        if (told.why == LeftAlone::None) continue;
        if (!first) Append(line, "; ");
        first = false;
        AppendShown(line, config.fileNames[i]);
        Append(line, ": ");
        Append(line, FailureText(told.why, told.error));
    }
}
