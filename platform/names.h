// SPDX-License-Identifier: ISC
// Names resolved without letting another user's symbolic link steer the caller. A name is walked
// one component at a time from a held directory descriptor; every symbolic link met on the way,
// the last component and every directory alike, is followed only when the link rule allows it:
// its owner is the caller, the superuser, or the owner of what it leads to; and in a sticky
// directory that everyone may write, only when its owner is the caller or the directory's owner.
// The walk ends in the directory that holds the file, kept open, so that every later call on the
// file goes through that descriptor (the *At calls of files.h) and no later lookup is steered.
#pragma once

#include <cstddef>
#include <span>

inline constexpr std::size_t leafCapacity = 256;   // one component, its terminator included
inline constexpr std::size_t pathCapacity = 4096;  // the longest name the system resolves, terminator included

struct ResolvedName {
    int directory = -1;       // the directory that holds the file (a path descriptor; SysClose it)
    char leaf[leafCapacity];  // the file's own name in it: no slash, never "." or ".."
    // Walked by the superuser through a link of another user (neither the superuser nor the
    // caller) into a directory that user does not own: the link's owner chose a directory where
    // the caller may write what that user may not. The callers refuse such a walk.
    bool steeredByAnother = false;
    char walk[pathCapacity];  // the walk's own room: what is left of the name, links' texts put in front
};

// Copies the name (its text up to its terminator or the span's end) into the buffer, terminated.
// False, with the buffer as it was, when the name and its terminator do not fit: a name cut short
// would denote another file.
[[nodiscard]] bool CopyName(std::span<char> destination, std::span<const char> name);

// Walks the name. 0 with the directory held and the leaf set (and steeredByAnother), whether or not a file has the leaf
// (a final symbolic link that the rule allows is followed, so the leaf names what it leads to).
// Otherwise nothing is held and the error is: EPERM for a link the rule refuses, ENOENT for a
// missing directory or a link that leads nowhere, ENAMETOOLONG, ELOOP for too many links,
// ENOTDIR, EACCES, or another error of the walk. A name ending in "/" (or "/.") never denotes a
// file: ENOTDIR where a file has the name, ENOENT where nothing has it, EISDIR for a directory.
// The name is the text up to its terminator or the span's end.
[[nodiscard]] int SysResolveName(std::span<const char> name, ResolvedName& resolved);

// Opens the named file for reading without ever blocking (a FIFO that no one writes must not hang
// the caller), the name resolved by SysResolveName: for
// a name to be read with the rights of a user whose links might lead elsewhere (the superuser
// reading a configuration file). Descriptor or -errno (-EPERM for a link the rule refuses).
// The walk's room is the caller's.
[[nodiscard]] int SysOpenReadResolved(std::span<const char> name, ResolvedName& walk);
