// SPDX-License-Identifier: ISC
// The tone a program sounds instead of writing an error text.
#pragma once

#include <cstdint>

// Sounds a tone of the frequency (Hz) for the duration (ms): through the PC speaker where one is
// present and writable, else the console tone of a virtual console, else the bell character to the
// controlling terminal. Lasts the duration in every case; never writes to standard output or error.
void DosBeep(std::uint16_t frequency, std::uint16_t duration);
