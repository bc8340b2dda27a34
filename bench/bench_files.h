// SPDX-License-Identifier: ISC
// Input files of the benchmarks: made once per run in a scratch directory (MERVIK_BENCH_DIR, else
// /dev/shm, else /tmp) and removed when the benchmark program ends.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace bench {

// The path of a name inside the scratch directory, made on first use.
std::string ScratchPath(const std::string& name);

// Writes the bytes to the named scratch file and returns its path.
std::string PutScratchFile(const std::string& name, const std::string& bytes);

// Text as a user's files hold it: words of 1 to 12 letters, lines of 20 to 100 characters.
std::string TypicalText(std::size_t bytes, bool crlf);

// Lines of 2 KB to 100 KB, so that most lines span many stream buffers and some exceed the line buffer.
std::string LongLineText(std::size_t bytes);

// A name as the line files take it: the text with its terminator.
inline std::span<const char> Name(const std::string& name) { return {name.data(), name.size() + 1}; }

}  // namespace bench
