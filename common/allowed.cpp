// SPDX-License-Identifier: ISC
#include "common/allowed.h"

#include "platform/names.h"

namespace {

bool Listed(const AllowedDirectories& allowed, const FileInfo& directory) {
    for (std::size_t i = 0; i < allowed.count; ++i) {
        // Device and inode together identify a directory, so two names that lead to the same one
        // by different paths match here.
        if (allowed.identity[i].device == directory.device && allowed.identity[i].inode == directory.inode) return true;
    }
    return false;
}

// The walk's room is large (a path's capacity): kept off the caller's stack.
ResolvedName walk;

}  // namespace

bool AllowDirectoryOf(AllowedDirectories& allowed, std::span<const char> name) {
    if (SysResolveName(name, walk) != 0) return false;
    FileInfo directory;
    bool added = false;
    if (SysStat(walk.directory, directory) == 0) {
        if (Listed(allowed, directory)) {
            added = true;
        } else if (allowed.count < maxAllowedDirectories) {
            allowed.held[allowed.count] = walk.directory;
            allowed.identity[allowed.count] = directory;
            ++allowed.count;
            // The list now owns the descriptor; -1 keeps the close below from taking it away. A
            // duplicate, a full list or a failed SysStat leaves it set, and it is closed there.
            walk.directory = -1;
            added = true;
        }
    }
    if (walk.directory >= 0) SysClose(walk.directory);
    walk.directory = -1;
    return added;
}

bool IsAllowed(const AllowedDirectories& allowed, int directory) {
    FileInfo info;
    // A directory whose identity cannot be read counts as not allowed.
    return SysStat(directory, info) == 0 && Listed(allowed, info);
}

Confinement ConfineBeneath(AllowedDirectories& allowed, ConfineRequest request) {
    request.directories = std::span<const int>(allowed.held, allowed.count);
    // The request only views the held descriptors, so they are closed after this call. The count
    // stays, because IsAllowed still searches the identities.
    Confinement held = ConfineProcess(request);
    for (std::size_t i = 0; i < allowed.count; ++i) {
        SysClose(allowed.held[i]);
        allowed.held[i] = -1;
    }
    return held;
}
