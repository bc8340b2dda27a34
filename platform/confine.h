// SPDX-License-Identifier: ISC
// The process gives up what its work does not need, once it knows the directories it keeps files
// in, for good and for every thread it has or starts: no gain of privileges (no_new_privs), the
// file system beneath those directories only (Landlock, where the kernel has it: reading and
// writing files, listing a directory, making and removing regular files) and only the system calls
// the programs make (a seccomp filter: any other call fails with ENOSYS, so the C library falls back
// as it does on an older kernel, and the process is never killed). Whatever is needed later (the
// standard descriptors, a notify socket, the configuration) is opened before the call.
#pragma once

#include <climits>
#include <cstddef>
#include <span>

// What the confinement holds, or would hold on this system.
struct Confinement {
    int landlockAbi = 0;            // the Landlock ABI used; 0: the kernel has none, files are not confined
    bool filesConfined = false;     // the Landlock rules bind the process
    bool everyThread = false;       // ... threads started before the call included (from ABI 8)
    bool callsFiltered = false;     // the system-call filter is installed
    bool filterBuiltIn = true;      // false in the sanitizer build, which installs no filter
    bool noNewPrivileges = false;
};

struct ConfineRequest {
    std::span<const int> directories;  // held descriptors (a path descriptor will do) of the allowed directories
    int landlockAbiCap = INT_MAX;      // the highest Landlock ABI used: a test caps it to show an older kernel
    bool filterCalls = true;           // a test leaves the filter out to show what Landlock alone does
};

// Confines the process as requested and says what holds. A part the system does not offer is left
// out and the rest still holds; nothing of it can be undone.
Confinement ConfineProcess(const ConfineRequest& request);

// What ConfineProcess would put in force on this system, without changing anything.
Confinement ProbeConfinement();
