// Measures the CPU a group of processes uses per second of wall time, over
// whole cycles of their work, from a cgroup's running total of CPU time.
//
//   cpu_trace USAGE_FILE SETTLE_S SECONDS BURSTS_PER_CYCLE
//
// USAGE_FILE is the group's total: cgroup v1 "cpuacct.usage" (nanoseconds)
// or cgroup v2 "cpu.stat" (its "usage_usec" line). A watcher works in bursts
// (a check, a listing, a pass over /proc) between sleeps. The total is read
// every 2 ms; a burst has ended when the total has not moved for 250 ms. The
// span measured runs from the end of the first burst after SETTLE_S seconds
// to the end of a later burst at least SECONDS seconds on, with a multiple of
// BURSTS_PER_CYCLE bursts in between: whole cycles, so where the span starts
// in a cycle does not change the figure. Each cycle of the span (that many
// bursts in a row) is also costed on its own: one disturbed cycle (a stray
// interrupt handled on the back of a watcher's process, a page fault that
// waited for the other core) moves the total but not the median of the
// cycles. A cycle that lasted a quarter more or less than the median cycle
// is left out of it: there two bursts ran together or one was split (the
// total is read every 2 ms, and a trace kept off the CPU for long misses a
// pause), so it is not one cycle. Prints one line:
//   bursts=B wall_s=W cpu_ms=C ms_per_s=R cycles=N cycle_ms=M cycle_min_ms=L cycle_max_ms=X odd_cycles=K
// and exits 1 when the span cannot be closed within SETTLE_S + SECONDS + 20 s
// (the watcher stopped working).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const double poll_seconds = 0.002;
const double quiet_seconds = 0.25;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The group's CPU time so far in nanoseconds, or -1 when it cannot be read.
double usage_ns(const char *path) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) return -1;
    char text[4096];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char *v2 = strstr(text, "usage_usec ");
    if (v2 != nullptr) return atof(v2 + strlen("usage_usec ")) * 1000.0;
    return length > 0 ? atof(text) : -1;
}

void pause_poll() {
    timespec rest = {0, static_cast<long>(poll_seconds * 1e9)};
    nanosleep(&rest, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || atof(argv[2]) < 0 || atof(argv[3]) <= 0 || atoi(argv[4]) < 1) {
        fprintf(stderr, "usage: cpu_trace USAGE_FILE SETTLE_S SECONDS BURSTS_PER_CYCLE\n");
        return 2;
    }
    const char *path = argv[1];
    const double settle = atof(argv[2]);
    const double seconds = atof(argv[3]);
    const long per_cycle = atol(argv[4]);

    const double began = monotonic_seconds();
    const double give_up = began + settle + seconds + 20;
    double last = usage_ns(path);
    if (last < 0) {
        fprintf(stderr, "cpu_trace: cannot read %s\n", path);
        return 1;
    }
    double last_change = -1;    // when the total last moved; -1: not since the last burst ended
    double start_time = -1, start_usage = 0;
    long bursts = 0;            // bursts ended since the span started
    std::vector<double> cycles_ms, cycles_s;
    double cycle_usage = 0, cycle_time = 0;  // the total and the time when the cycle under way began
    for (;;) {
        pause_poll();
        double now = monotonic_seconds();
        if (now > give_up) {
            fprintf(stderr, "cpu_trace: no end of a cycle within %.0f s (bursts=%ld)\n", now - began, bursts);
            return 1;
        }
        double usage = usage_ns(path);
        if (usage < 0) {
            fprintf(stderr, "cpu_trace: cannot read %s\n", path);
            return 1;
        }
        if (usage != last) {
            last = usage;
            last_change = now;
            continue;
        }
        if (last_change < 0 || now - last_change < quiet_seconds) continue;
        // A burst ended at last_change, with the total at `last` since.
        double ended = last_change;
        last_change = -1;
        if (start_time < 0) {
            if (ended - began >= settle) {
                start_time = ended;
                start_usage = last;
                cycle_usage = last;
                cycle_time = ended;
            }
            continue;
        }
        bursts++;
        if (bursts % per_cycle == 0) {
            cycles_ms.push_back((last - cycle_usage) / 1e6);
            cycles_s.push_back(ended - cycle_time);
            cycle_usage = last;
            cycle_time = ended;
        }
        if (ended - start_time >= seconds && bursts % per_cycle == 0) {
            double wall = ended - start_time;
            double cpu_ms = (last - start_usage) / 1e6;
            const double usual_s = median_of(cycles_s);
            std::vector<double> whole;
            for (size_t i = 0; i < cycles_ms.size(); i++)
                if (cycles_s[i] > usual_s * 0.75 && cycles_s[i] < usual_s * 1.25) whole.push_back(cycles_ms[i]);
            if (whole.empty()) whole = cycles_ms;  // no usual length: two cycles, unlike each other
            const size_t odd = cycles_ms.size() - whole.size();
            const auto [lowest, highest] = std::minmax_element(whole.begin(), whole.end());
            printf("bursts=%ld wall_s=%.3f cpu_ms=%.3f ms_per_s=%.4f cycles=%zu cycle_ms=%.3f cycle_min_ms=%.3f "
                   "cycle_max_ms=%.3f odd_cycles=%zu\n",
                   bursts, wall, cpu_ms, cpu_ms / wall, whole.size(), median_of(whole), *lowest, *highest, odd);
            return 0;
        }
    }
}
