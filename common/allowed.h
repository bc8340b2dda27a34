// SPDX-License-Identifier: ISC
// The directories a program keeps files in, taken once at its start by walking the names of its
// files (the name walk of names.h, the link rule included), and the confinement of the process
// beneath them (platform/confine.h). A rewrite given these directories leaves alone a file whose
// walk ends in any other directory, as the confinement would refuse its writes there.
#pragma once

#include "platform/confine.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t maxAllowedDirectories = 10;

struct AllowedDirectories {
    int held[maxAllowedDirectories];           // the walks' directories, held until the confinement
    FileInfo identity[maxAllowedDirectories];  // their device and inode, for the rest of the run
    std::size_t count = 0;
    bool filesConfined = false;  // the confinement binds the process beneath them (ConfineBeneath)
};

enum class AllowOutcome : std::uint8_t {
    Added,        // the directory is allowed (added now, or there already)
    NameRefused,  // the walk judged the name (a missing directory, a link the rule refuses, no
                  // right to search, a name too long) or the list is full: the target is outside
    Fault,        // the walk or the reading of the directory's identity failed for a cause of the
                  // moment (an I/O error, a lack of memory or descriptors), twice
};

// Walks the name and adds the directory it ends in, unless it is there already. A walk or a
// reading of the identity that fails is tried once more, so that a fault that passes at once
// costs nothing; error receives the error code of the second failure (0 when Added). Nothing is
// added unless Added. A caller that went on without the directory after a Fault would leave its
// target for the whole run: the daemon's start fails instead.
[[nodiscard]] AllowOutcome AllowDirectoryOf(AllowedDirectories& allowed, std::span<const char> name, int& error);

// Whether the held directory (a walk's) is one of those allowed. False with error 0 when it is
// not; false with the error code when its identity cannot be read now (then it may be allowed, and
// the next try tells).
[[nodiscard]] bool IsAllowed(const AllowedDirectories& allowed, int directory, int& error);

// Confines the process beneath the directories added and lets go of their descriptors; their
// identities stay, and whether Landlock binds the process (filesConfined). What holds is returned.
Confinement ConfineBeneath(AllowedDirectories& allowed, ConfineRequest request = {});
