// SPDX-License-Identifier: ISC
// A descriptor that the platform's own code holds for a moment (a directory of the name walk, the
// confinement's ruleset) and that closes itself when its holder goes. It takes what an open or a
// system call returned, a failure (-1, -errno) included, and closes only a descriptor. And the
// open that the platform's calls hand their descriptors out by.
#pragma once

#include <cerrno>
#include <unistd.h>

// Makes the open (a callable returning a descriptor or -1 with errno) again where a signal's
// handler interrupted it, as one waiting on a network or FUSE file system is: no open of the
// platform answers EINTR.
template <typename Open>
int OpenedAfterSignals(Open open) {
    for (;;) {
        const int fd = open();
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

class Descriptor {
public:
    explicit Descriptor(long opened) : fd(static_cast<int>(opened)) {}
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes the descriptor held and holds the one given.
    void Reset(int opened) {
        if (fd >= 0) close(fd);
        fd = opened;
    }
    // Gives the descriptor up to the caller, who closes it.
    int Release() {
        const int held = fd;
        fd = -1;
        return held;
    }
    int fd;
};
