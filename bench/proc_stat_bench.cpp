// What process.exe's reading of one /proc/PID/stat line costs, in each of
// its two looks: the first takes the CPU times up to the start time, the
// second every field of the listing up to the scheduling policy. A listing
// reads one line of each kind per process, so these times, by the process
// count, are the parsing's share of a listing.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <string>

#include "proc_text.h"

namespace {

// A real line (kernel 6.x): all 52 fields, as long as most are.
const std::string stat_line =
    "812 (map-server.exe) S 1 811 811 0 -1 4194560 145 0 0 0 512 37 0 0 15 -5 1 0 4242 6377472 1280 "
    "18446744073709551615 94371717033984 94371717066625 140727418466096 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 "
    "94371717083536 94371717084736 94371744448512 140727418473213 140727418473250 140727418473250 "
    "140727418474471 0\n";

void parse(benchmark::State &state, stat_fields fields) {
    proc_stat stat;
    bool parsed = false;
    for (auto _ : state) {
        parsed = parse_proc_stat(stat_line.data(), stat_line.size(), &stat, fields);
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(stat);
    }
    if (!parsed || stat.utime != 512 || stat.starttime != 4242)
        state.SkipWithError("the line was not read as expected");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ProcStatCpuSample(benchmark::State &state) { parse(state, stat_fields::cpu_sample); }
void BM_ProcStatListing(benchmark::State &state) { parse(state, stat_fields::listing); }

}  // namespace

BENCHMARK(BM_ProcStatCpuSample);
BENCHMARK(BM_ProcStatListing);
BENCHMARK_MAIN();
