// SPDX-License-Identifier: ISC
// ReadLine throughput through a 64 KB stream buffer into the 61440-byte line buffer, as the
// rewrite reads, on files in the scratch directory (a tmpfs where there is one, so the figure is
// the line file's own work and the system calls, not the disk).
#include "bench_files.h"
#include "common/line_file.h"
#include "common/rewrite.h"
#include "platform/files.h"
#include "stamper/expand.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t fileBytes = 16 * 1024 * 1024;

void ReadWholeFile(benchmark::State& state, const std::string& path, std::size_t bytes) {
    std::vector<char> line(lineCapacity);
    char stream[copyPieceSize];
    std::size_t lines = 0;
    for (auto _ : state) {
        LineFile file;
        AdoptDescriptor(file, open(path.c_str(), O_RDONLY | O_CLOEXEC), FileAccess::Read);
        AssignBuffer(file, stream);
        while (ReadLine(file, line)) ++lines;
        if (file.handle == InvalidHandle || file.source.failed) state.SkipWithError("the file could not be read");
        Close(file);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

void BM_ReadLineTypicalText(benchmark::State& state) {
    static const std::string text = bench::TypicalText(fileBytes, false);
    static const std::string path = bench::PutScratchFile("typical.txt", text);
    ReadWholeFile(state, path, text.size());
}
BENCHMARK(BM_ReadLineTypicalText)->Unit(benchmark::kMillisecond);

void BM_ReadLineTypicalTextCrLf(benchmark::State& state) {
    static const std::string text = bench::TypicalText(fileBytes, true);
    static const std::string path = bench::PutScratchFile("typical-crlf.txt", text);
    ReadWholeFile(state, path, text.size());
}
BENCHMARK(BM_ReadLineTypicalTextCrLf)->Unit(benchmark::kMillisecond);

void BM_ReadLineLongLines(benchmark::State& state) {
    static const std::string text = bench::LongLineText(fileBytes);
    static const std::string path = bench::PutScratchFile("long-lines.txt", text);
    ReadWholeFile(state, path, text.size());
}
BENCHMARK(BM_ReadLineLongLines)->Unit(benchmark::kMillisecond);

// The floor beneath every ReadLine figure: the same file read in 64 KB system calls, no scan.
void BM_ReadBlocksOnly(benchmark::State& state) {
    static const std::string text = bench::TypicalText(fileBytes, false);
    static const std::string path = bench::PutScratchFile("typical-blocks.txt", text);
    char stream[copyPieceSize];
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("the file could not be opened");
        while (SysRead(fd, stream) > 0) benchmark::DoNotOptimize(stream[0]);
        SysClose(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadBlocksOnly)->Unit(benchmark::kMillisecond);

}  // namespace
