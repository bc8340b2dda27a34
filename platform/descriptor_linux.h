// SPDX-License-Identifier: ISC
// A descriptor that the platform's own code holds for a moment (a directory of the name walk, the
// confinement's ruleset) and that closes itself when its holder goes. It takes what an open or a
// system call returned, a failure (-1, -errno) included, and closes only a descriptor.
#pragma once

#include <unistd.h>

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
