// SPDX-License-Identifier: ISC
// The life of the process: its command line and environment, the termination chain that runs once
// at every end, the handling of Ctrl-C (SIGINT), Ctrl-Break (SIGQUIT), SIGTERM and SIGHUP, and the two
// ways a program stops on an error (FatalExit, RunTimeError).
#pragma once

#include "platform/exit_codes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Takes the command line and installs the handling of the termination signals. Called first thing
// in main. While the chain is empty a signal ends the process from its handler; from the first
// InstallTermination on, the signals are blocked and received by a thread of the platform's own,
// which runs the chain on them.
void InitializeProcess(int argc, char* argv[]);

// Closes every descriptor above standard error that whoever started the process left open: the
// confinement cannot restrict what an inherited descriptor reaches. Called at the start of main.
void CloseInheritedDescriptors();

// The termination chain. The installed procedure becomes the head; it must call the procedure it
// replaced (the returned one) at its end. The chain runs once at every end of the process.
// Installed before the program starts threads of its own, which then inherit the blocked signals,
// and after the process is confined: the first installation starts the thread that receives the
// signals, and a thread started before the confinement may stay outside it.
using TerminationProc = void (*)();
TerminationProc InstallTermination(TerminationProc procedure);

// Runs the termination chain and ends the process with the exit code. An end requested by a
// termination procedure while the chain runs on its thread ends the process at once with that code;
// an end requested on another thread meanwhile leaves the exit code to the end already running.
[[noreturn]] void EndProgram(int exitCode = exitNormal);

// The tone of 1000 Hz for 500 ms, then the end with exit code 2: a command-line or configuration
// error. Writes no text.
[[noreturn]] void FatalExit();

// Writes the text and a line end to standard error (standard output is for what a user asked
// for), then ends the process with the exit code.
[[noreturn]] void RunTimeError(const char* text, int exitCode);

// A buffer of the size from the heap; when the heap has none, the end of the process with
// RunTimeError("FarAllocate: Out Of Memory", 148).
std::unique_ptr<char[]> FarAllocate(std::size_t size);

inline constexpr std::size_t argumentCapacity = 128;

// Number of command-line arguments after the program's name.
std::size_t ArgumentCount();

// Length of argument n (0 is the program's name) as the system handed it, before any cut; 0 when
// there is no such argument.
std::size_t ArgumentLength(std::size_t n);

// Argument n, cut to 128 characters and to the buffer's capacity; an empty text when there is none.
void ArgumentText(std::size_t n, std::span<char> buffer);

// Writes the text to standard output, unbuffered and whole; false when not every byte was written.
[[nodiscard]] bool WriteStandardOutput(std::span<const char> text);

// Writes the text to standard error in one write where it can, whole; false when not every byte
// was written.
[[nodiscard]] bool WriteStandardError(std::span<const char> text);

// Writes the line to standard error only where that takes no wait: a reader that does not keep up
// (a pipe that no one reads, a paused pager) loses the line rather than stop the caller's work.
// False when it was not written whole.
bool TellStandardError(std::span<const char> text);

// Whether standard error is a stream of the journal (the service manager names it in
// JOURNAL_STREAM as DEVICE:INODE), which reads a priority in front of each line ("<4>").
bool StandardErrorIsJournal();

// The running system's name as the kernel gives it (uname's sysname: "Linux"), cut to the
// buffer's capacity less one and terminated.
void SystemName(std::span<char> name);

// The value of the environment variable, or nullptr when it is not set.
const char* DosScanEnv(const char* name);

// The user whose rights the process has (its effective user id).
std::uint32_t ProcessUserId();
