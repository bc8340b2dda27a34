// SPDX-License-Identifier: ISC
// The attributes that say who a file belongs to and who may do what with it: owner, group, mode
// (setuid, setgid and sticky included), access ACL and extended attributes. A rewrite gives them
// all to the copy, or leaves the file alone: a copy that would belong to someone else or let more
// people write it must never take the file's place.
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Gives the file open as toFd the attributes of the file open as fromFd: the owner and group
// first, then every extended attribute the process can read, then the ACL, then the mode's special
// bits, so that the copy is never open to more users than the file. 0 when the copy holds all of
// them, or the error code (errno) of the first that could not be given; the copy may then hold
// some of them and is to be thrown away. Prints nothing.
//
// A later write to the copy by a process without CAP_FSETID clears its setuid and setgid bits, and
// any write removes a file capability (security.capability): call it again after the last byte.
//
// from describes the file as the copy is to match it, and fromLists says whether the file lists
// any extended attribute a copy is given (SysListAttributes: a file that lists none is not asked
// again); copy describes the copy as it is, and is described again once something was given to
// it, so that it describes the copy afterwards. The copy's ACL is read only where it lists an
// extended attribute.
[[nodiscard]] int SysCopyAttributes(int fromFd, const FileInfo& from, bool fromLists, int toFd, FileInfo& copy);

// Gives the file open as toFd the inode flags `from` (as SysReadFlags reads them: the flags a user
// may set, chattr's d, A, S, c, s, u, t; the flags a file system sets itself are not looked at),
// while the copy is still empty, and reads them back into copyFlags: 0 when the copy has them, or
// the error code. EPERM for an append-only or immutable file, which no copy may replace. A file
// system without inode flags has none to keep: 0.
[[nodiscard]] int SysCopyFlags(std::uint32_t from, int toFd, std::uint32_t& copyFlags);

// Reads the system's list of the extended attributes that a copy leaves out or handles as
// permissions (/etc/xattr.conf), which every later SysCopyAttributes goes by. Called before the
// confinement, beneath which the list's file cannot be read: a copy would then keep what the
// list says to skip.
void LoadAttributeCopyRules();

// The names of the open file's extended attributes that SysCopyAttributes gives a copy (its
// access ACL among them), each ended by a zero byte, into the buffer: 0 with their length (0 on a
// file system without extended attributes), or the error code (ERANGE when they do not fit).
[[nodiscard]] int SysListAttributes(int fd, std::span<char> names, std::size_t& length);
// The value of the open file's named extended attribute: 0 with its length, ENODATA when it has
// none of that name, or the error code (ERANGE when it does not fit).
[[nodiscard]] int SysReadAttribute(int fd, const char* name, std::span<char> value, std::size_t& length);
// The open file's inode flags that SysCopyFlags gives a copy: 0 with them (none on a file system
// without inode flags), or the error code.
[[nodiscard]] int SysReadFlags(int fd, std::uint32_t& flags);
// Whether flags read by SysReadFlags mark a file that no copy may replace: append-only or
// immutable (chattr +a, +i). SysCopyFlags refuses such a file with EPERM.
[[nodiscard]] bool FlagsRefuseReplacing(std::uint32_t flags);
