// SPDX-License-Identifier: ISC
// The process gives up what its work does not need, once it knows the directories it keeps files
// in, for good and for every thread it starts after: no gain of privileges (no_new_privs), the
// file system beneath those directories only (Landlock, where the kernel has it: reading and
// writing files, listing a directory, making and removing regular files; from ABI 6 no signal and
// no abstract unix socket of another process either) and only the system calls the programs make,
// with the arguments they give them (a seccomp filter: any other call fails with ENOSYS, so the C
// library falls back as it does on an older kernel, and the process is never killed). Whatever is
// needed later (the standard descriptors, a notify socket, the configuration, the system's list of
// attributes a copy leaves out) is opened or read before the call. Before ABI 8, Landlock binds
// only the calling thread and those it starts later: a program confines itself before it starts
// any thread of its own.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

// The part of the confinement that the system offers and that could not be set up.
// Threads: below ABI 8, a thread that the process had before the call stays outside Landlock.
enum class ConfineShortfall : std::uint8_t { None, NoNewPrivileges, Files, Threads, Filter };

// What the confinement holds, or would hold on this system.
struct Confinement {
    int landlockAbi = 0;            // the Landlock ABI used; 0: the kernel has none, files are not confined
    bool filesConfined = false;     // the Landlock rules bind the process
    bool everyThread = false;       // ... every thread: the process had no other, or ABI 8 binds them all
    bool othersScoped = false;      // ... and no signal or abstract socket reaches another process (ABI 6)
    bool callsFiltered = false;     // the system-call filter is installed
    bool filterBuiltIn = true;      // false in the sanitizer build, which installs no filter
    bool noNewPrivileges = false;
    ConfineShortfall shortfall = ConfineShortfall::None;  // the first part that failed
    int error = 0;                                        // ... and the error of its call
};

struct ConfineRequest {
    std::span<const int> directories;  // held descriptors (a path descriptor will do) of the allowed directories
    int landlockAbiCap = INT_MAX;      // the highest Landlock ABI used: a test caps it to show an older kernel
    bool filterCalls = true;           // a test leaves the filter out to show what Landlock alone does
};

// Confines the process as requested and says what holds. A part the system does not offer is left
// out and the rest still holds; a part it offers that could not be set up is the shortfall, which
// the caller reports. Nothing of it can be undone.
Confinement ConfineProcess(const ConfineRequest& request);

// What ConfineProcess would put in force on this system, without changing anything.
Confinement ProbeConfinement();
