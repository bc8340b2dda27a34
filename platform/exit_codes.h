// SPDX-License-Identifier: ISC
// The exit codes of both programs, each named once: what a shell or a service manager sees when
// one of them ends by itself. An end by SIGTERM or SIGHUP is the signal's own, not a code here.
#pragma once

// The programs' own ends. The daemon's check of its configuration uses the same three: everything
// in order, some file would be left alone, the configuration is wrong.
inline constexpr int exitNormal = 0;
inline constexpr int exitFileLeftAlone = 1;
inline constexpr int exitCommandLineError = 2;

// Ctrl-C or Ctrl-\ (SIGINT, SIGQUIT).
inline constexpr int exitInterrupted = 3;

// The line buffer could not be had.
inline constexpr int exitOutOfMemory = 148;

// A system call that failed, one code for each, named after the call that the message names.
inline constexpr int exitSetPriorityFailed = 194;  // DosSetPrty
inline constexpr int exitThreadFailed = 195;       // DosCreateThread
inline constexpr int exitSemClearFailed = 196;     // DosSemClear
inline constexpr int exitSemRequestFailed = 197;   // DosSemRequest
inline constexpr int exitSemSetFailed = 199;       // DosSemSet
inline constexpr int exitSleepFailed = 200;        // DosSleep
