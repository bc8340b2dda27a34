// SPDX-License-Identifier: ISC
#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t fallbackMinSlice = 32;
constexpr const char* timeSlicePath = "/proc/sys/kernel/sched_rr_timeslice_ms";

}  // namespace

std::uint64_t ReadMsecs() {
    // CLOCK_BOOTTIME, not CLOCK_MONOTONIC: uptime includes the time the machine was suspended, and
    // the clock follows the process's time namespace.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

std::uint16_t ReadMinSlice() {
    int fd = open(timeSlicePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallbackMinSlice;
    char text[32] = {};
    // The last byte stays zero, so strtoul finds a terminator even after a full read.
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return fallbackMinSlice;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // The upper bound keeps the cast below from truncating: 65537 would otherwise become 1.
    if (end == text || value <= 1 || value > 65535) return fallbackMinSlice;
    return static_cast<std::uint16_t>(value);
}

bool DosSleep(std::uint32_t milliseconds) {
    // The nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec pause{static_cast<time_t>(milliseconds / 1000U), static_cast<long>(milliseconds % 1000U) * 1000000L};
    for (;;) {
        // An interrupted sleep writes the time left back into pause, so the next round sleeps only
        // the remainder. The error is the return value, not errno.
        int result = clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause);
        if (result == 0) return true;
        if (result != EINTR) return false;
    }
}
