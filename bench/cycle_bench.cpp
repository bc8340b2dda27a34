// SPDX-License-Identifier: ISC
// One daemon rewrite of a 12-line signature file: open, lock, copy line by line with the marker
// line replaced, fsync, rename. In the scratch directory (a tmpfs where there is one) the figure
// is the processor's share; on a disk the fsync adds the disk's own latency.
#include "bench_files.h"
#include "common/formatter.h"
#include "common/line_file.h"
#include "daemon/cycle.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char signature[] =
    "-- \r\n"
    "Hanna Virtanen                         hanna@example.org\r\n"
    "Systems team, Kestrel Works            +358 40 555 0142\r\n"
    "Building 4, Harbour Road 12            00180 Helsinki\r\n"
    "\r\n"
    "Office hours: Monday to Thursday, 9 to 16\r\n"
    "Key fingerprint: 4F2A 99C1 0B7E 5D13 A8F0  6C2B 17D9 E4A3 55B0 0C71\r\n"
    "\r\n"
    "Up for 0 days 00:00 hours\r\n"
    "\r\n"
    "\"A system is up for as long as someone needs it.\"\r\n"
    "Please consider the environment before printing this mail.\r\n";

void BM_RewriteSignatureFile(benchmark::State& state) {
    zeroFill = true;
    static DaemonConfig config;
    std::memset(&config, 0, sizeof config);
    std::strcpy(config.messageText, "Up for %u days %2u:%2u hours");
    std::strcpy(config.idString, "Up for");
    const std::string path = bench::PutScratchFile("signature.txt", signature);
    std::strcpy(config.fileNames[0], path.c_str());
    config.fileCount = 1;
    static Rewrite rewrite;
    std::vector<char> line(lineCapacity);
    UptimeParts parts{9, 42, 5, 7, 1234};
    Refusal refusal;
    std::size_t failed = 0;
    for (auto _ : state) {
        if (!RewriteTarget(rewrite, config.fileNames[0], config, parts, line, refusal)) ++failed;
        parts.minutes = static_cast<std::uint16_t>((parts.minutes + 1) % 60);
    }
    if (failed != 0) state.SkipWithError("a rewrite failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RewriteSignatureFile)->Unit(benchmark::kMicrosecond);

}  // namespace
