// SPDX-License-Identifier: ISC
// The system's clock and scheduler figures: milliseconds since the system started, the scheduler's
// time slice, and sleeping.
#pragma once

#include <cstdint>

// Milliseconds since the system started, suspended time included (CLOCK_BOOTTIME), as a 64-bit count
// that never wraps.
std::uint64_t ReadMsecs();

// The scheduler's minimum time slice in milliseconds (the round-robin slice of the kernel). When it
// cannot be read, or reads 0 or 1 (which would make every pause vanish), 32.
std::uint16_t ReadMinSlice();

// Sleeps for the number of milliseconds, resuming after interruptions. False when the system call fails.
[[nodiscard]] bool DosSleep(std::uint32_t milliseconds);
