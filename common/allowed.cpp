// SPDX-License-Identifier: ISC
#include "common/allowed.h"

#include "platform/names.h"

#include <cerrno>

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

// Whether the walk's error is its judgement of the name, which a second walk would give again.
bool WalkJudged(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EPERM:
        case EACCES:
        case ENAMETOOLONG: return true;
        default: return false;
    }
}

}  // namespace

AllowOutcome AllowDirectoryOf(AllowedDirectories& allowed, std::span<const char> name, int& error) {
    error = SysResolveName(name, walk);
    if (error != 0) error = SysResolveName(name, walk);
    if (error != 0) return WalkJudged(error) ? AllowOutcome::NameRefused : AllowOutcome::Fault;
    // The confinement never covers a directory that another user's link chose for the superuser.
    if (walk.steeredByAnother) {
        SysClose(walk.directory);
        walk.directory = -1;
        error = EPERM;
        return AllowOutcome::NameRefused;
    }
    FileInfo directory;
    error = SysStat(walk.directory, directory);
    if (error != 0) error = SysStat(walk.directory, directory);
    AllowOutcome outcome = AllowOutcome::Fault;
    if (error == 0 && Listed(allowed, directory)) {
        outcome = AllowOutcome::Added;
    } else if (error == 0 && allowed.count < maxAllowedDirectories) {
        allowed.held[allowed.count] = walk.directory;
        allowed.identity[allowed.count] = directory;
        ++allowed.count;
        walk.directory = -1;
        outcome = AllowOutcome::Added;
    } else if (error == 0) {
        outcome = AllowOutcome::NameRefused;
    }
    if (walk.directory >= 0) SysClose(walk.directory);
    walk.directory = -1;
    return outcome;
}

bool IsAllowed(const AllowedDirectories& allowed, int directory, int& error) {
    FileInfo info;
    error = SysStat(directory, info);
    return error == 0 && Listed(allowed, info);
}

Confinement ConfineBeneath(AllowedDirectories& allowed, ConfineRequest request) {
    request.directories = std::span<const int>(allowed.held, allowed.count);
    Confinement held = ConfineProcess(request);
    allowed.filesConfined = held.filesConfined;
    for (std::size_t i = 0; i < allowed.count; ++i) {
        SysClose(allowed.held[i]);
        allowed.held[i] = -1;
    }
    return held;
}
