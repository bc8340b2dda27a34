// SPDX-License-Identifier: ISC
// The stamper's work on one line: the keyword found in any letter case and replaced by the message.
#include "bench_files.h"
#include "common/formatter.h"
#include "common/line_file.h"
#include "common/rewrite.h"
#include "common/text.h"
#include "platform/files.h"
#include "stamper/expand.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

constexpr char message[] = "This OS/2 system uptime is 1234 days 07:05 hours.";

// Each iteration puts the line back (an 80-byte copy) before it is searched, as ReadLine would.
void ExpandOneLine(benchmark::State& state, const char* text) {
    std::vector<char> line(lineCapacity);
    const std::size_t length = std::strlen(text) + 1;
    std::size_t replaced = 0;
    for (auto _ : state) {
        std::memcpy(line.data(), text, length);
        std::uint16_t position = FindKeyword(std::span<const char>(line.data(), length - 1));
        if (position != NotFound && ReplaceKeyword(line, position, message)) ++replaced;
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(length - 1) * state.iterations());
    state.counters["replaced"] = static_cast<double>(replaced) / static_cast<double>(state.iterations());
}

void BM_ExpandLineWithKeyword(benchmark::State& state) {
    ExpandOneLine(state, "-- Sent from a quiet box that is up, unbothered. Uptime: uptimeMessage (thus far)");
}
BENCHMARK(BM_ExpandLineWithKeyword);

// The common case: a line without the keyword, searched through and left as it is.
void BM_ExpandLineWithoutKeyword(benchmark::State& state) {
    ExpandOneLine(state, "Hanna Virtanen, Systems team; up until Tuesday, the usual number: +358 40 555 0142");
}
BENCHMARK(BM_ExpandLineWithoutKeyword);

// A file of 80-byte lines with the keyword in one line of every hundred, 16 MB.
const std::string& EightyByteLines() {
    static const std::string text = [] {
        std::string plain = "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs o\n";
        std::string keyed = "Status of kestrel, as of the last login: uptimeMessage (recorded by the stamper)\n";
        std::string block;
        for (int i = 0; i < 100; ++i) block += i == 50 ? keyed : plain;
        std::string all;
        while (all.size() < 16 * 1024 * 1024) all += block;
        return all;
    }();
    return text;
}

// The whole stamper run on that file in the scratch directory: the per-line work and the 64 KB
// system calls together, without the disk (on a tmpfs the fsync costs nothing).
void BM_ExpandFile(benchmark::State& state) {
    const std::string& text = EightyByteLines();
    const std::string path = bench::ScratchPath("expand.txt");
    zeroFill = true;
    char format[shortTextCapacity];
    ReadMessageFormat(format, nullptr, WithTerminator("Linux"));
    for (auto _ : state) {
        state.PauseTiming();
        bench::PutScratchFile("expand.txt", text);
        state.ResumeTiming();
        if (ExpandFile(bench::Name(path), format, 123456789).why != LeftAlone::None) state.SkipWithError("the file was left as it was");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ExpandFile)->Unit(benchmark::kMillisecond);

// The floor beneath BM_ExpandFile: the same file copied in the copy's pieces and renamed over
// itself, with no look at the bytes.
void BM_CopyBlocksOnly(benchmark::State& state) {
    const std::string& text = EightyByteLines();
    const std::string path = bench::ScratchPath("copy.txt");
    const std::string copy = bench::ScratchPath("copy.$$$");
    char block[copyPieceSize];
    for (auto _ : state) {
        state.PauseTiming();
        bench::PutScratchFile("copy.txt", text);
        state.ResumeTiming();
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) state.SkipWithError("the files could not be opened");
        for (long got; (got = SysRead(in, block)) > 0;) {
            SysWriteAll(out, std::span<const char>(block, static_cast<std::size_t>(got)));
        }
        SysClose(in);
        SysClose(out);
        std::rename(copy.c_str(), path.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_CopyBlocksOnly)->Unit(benchmark::kMillisecond);

}  // namespace
