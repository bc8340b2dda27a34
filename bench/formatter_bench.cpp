// SPDX-License-Identifier: ISC
// The message formatter: the built-in format, and formats that give every conversion a value.
#include "common/formatter.h"
#include "stamper/expand.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

void DiscardOutput(std::span<const char> text) {
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
}

// The uptime values as both programs pass them: days, hours, minutes, seconds, milliseconds.
struct Uptime {
    std::uint32_t days = 1234;
    std::uint16_t hours = 7;
    std::uint16_t minutes = 5;
    std::uint16_t seconds = 42;
    std::uint16_t milliseconds = 9;
};

// The built-in format as the stamper forms it on Linux.
constexpr char builtInFormat[] = "This Linux system uptime is %u days %2u:%2u hours.";

void BM_FormatMessageBuiltIn(benchmark::State& state) {
    zeroFill = true;
    ConsoleOutputProc saved = consoleOutput;
    consoleOutput = DiscardOutput;
    Uptime u;
    for (auto _ : state) {
        formatMessage(builtInFormat, FormatArgument{sizeof u.days, &u.days}, FormatArgument{sizeof u.hours, &u.hours},
                      FormatArgument{sizeof u.minutes, &u.minutes}, FormatArgument{sizeof u.seconds, &u.seconds},
                      FormatArgument{sizeof u.milliseconds, &u.milliseconds});
    }
    consoleOutput = saved;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatMessageBuiltIn);

// A call takes five values, so the ten conversion letters are spread over two messages, each with
// flags, widths, precisions and escapes; one iteration formats both.
void BM_FormatMessageEveryConversion(benchmark::State& state) {
    static constexpr char first[] = "%-8u|%6i|%08.4h|%-14.9r|%3c|\\t\\e\\065\\\\";
    static constexpr char second[] = "%-12s|%6b|%p|%5d|%4x|%.3r\\n\\f\\b\\% done";
    zeroFill = true;
    ConsoleOutputProc saved = consoleOutput;
    consoleOutput = DiscardOutput;
    std::uint32_t days = 1234;
    std::int16_t delta = -321;
    std::uint32_t mask = 0xBEEF;
    double real = 3.14159265358979;
    char letter = 'Q';
    char text[] = "mervik";
    bool truth = true;
    std::uint32_t address = 0x1F2E3D4C;
    std::uint16_t spare = 7;
    float single = 2.5e-3f;
    for (auto _ : state) {
        formatMessage(first, FormatArgument{sizeof days, &days}, FormatArgument{sizeof delta, &delta},
                      FormatArgument{sizeof mask, &mask}, FormatArgument{sizeof real, &real},
                      FormatArgument{sizeof letter, &letter});
        formatMessage(second, FormatArgument{sizeof text, text}, FormatArgument{sizeof truth, &truth},
                      FormatArgument{sizeof address, &address}, FormatArgument{sizeof spare, &spare},
                      FormatArgument{sizeof single, &single});
    }
    consoleOutput = saved;
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FormatMessageEveryConversion);

}  // namespace
