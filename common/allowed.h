// SPDX-License-Identifier: ISC
// The directories a program keeps files in, taken once at its start by walking the names of its
// files (the name walk of names.h, the link rule included), and the confinement of the process
// beneath them (platform/confine.h). A rewrite given these directories leaves alone a file whose
// walk ends in any other directory, as the confinement would refuse its writes there.
#pragma once

#include "platform/confine.h"
#include "platform/files.h"

#include <cstddef>
#include <span>

inline constexpr std::size_t maxAllowedDirectories = 10;

struct AllowedDirectories {
    int held[maxAllowedDirectories];           // the walks' directories, held until the confinement
    FileInfo identity[maxAllowedDirectories];  // their device and inode, for the rest of the run
    std::size_t count = 0;
};

// Walks the name and adds the directory it ends in, unless it is there already. False when the
// walk fails (a link the rule refuses, a missing directory) or the list is full: nothing is added.
bool AllowDirectoryOf(AllowedDirectories& allowed, std::span<const char> name);

// Whether the held directory (a walk's) is one of those allowed.
[[nodiscard]] bool IsAllowed(const AllowedDirectories& allowed, int directory);

// Confines the process beneath the directories added and lets go of their descriptors; their
// identities stay. What holds is returned.
Confinement ConfineBeneath(AllowedDirectories& allowed, ConfineRequest request = {});
