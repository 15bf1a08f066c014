// process.exe measuring CPU usage, as percent of one core over its sampling
// window. The machine may be busy with other work, so each reading is held
// against what the measured process really got: its CPU time (from
// /proc/PID/stat) just before the listing started and just after it ended,
// over the wall time between, which brackets the tool's own window.
#include <gtest/gtest.h>
#include <time.h>

#include "child_processes.h"
#include "process_tool.h"
#include "test_directory.h"

namespace {

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

unsigned long long ticks_of(pid_t pid) {
    proc_stat stat;
    return stat_of(pid, &stat) ? stat.utime + stat.stime : 0;
}

class CpuUsage : public TestDirectory {};

TEST_F(CpuUsage, IsWhatTheProcessGotInPercentOfOneCore) {
    copy_program(MAP_SERVER, directory + "/cpu-burner.exe");
    const char *confs[] = {
        "cpu_percent: 100\n",
        "cpu_percent: 0\n",
        "cpu_percent: 50\n",
        // Busy only from a minute after its start.
        "cpu_percent: 100\nbusy_after: 60\n",
    };
    std::vector<pid_t> servers;
    for (size_t i = 0; i < sizeof confs / sizeof confs[0]; i++) {
        std::string conf = "case" + std::to_string(i) + ".conf";
        write_file(directory + "/" + conf, confs[i]);
        servers.push_back(start_program({directory + "/cpu-burner.exe", conf}, directory));
    }
    // Under way before the window opens.
    ASSERT_TRUE(wait_until([&] { return !read_file(directory + "/map-server.log").empty(); }, 5000));
    usleep(300000);

    const long long window_ms = 1000;
    std::vector<unsigned long long> before;
    before.reserve(servers.size());
    for (pid_t server : servers) before.push_back(ticks_of(server));
    long long started = monotonic_ns();
    pty_result r = run_process_tool({}, {"SRVWARDEN_SAMPLE_MS=" + std::to_string(window_ms)});
    long long ended = monotonic_ns();
    ASSERT_EQ(r.exit_status, 0);
    auto rows = rows_of(r.out);
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    for (size_t i = 0; i < servers.size(); i++) {
        ASSERT_EQ(rows.count(servers[i]), 1u) << confs[i];
        long long usage = std::stoll(rows[servers[i]][4]);
        // What the process got around the listing, spread over the tool's
        // window at most (all of it may fall in the window) and over the
        // whole bracket at least; a tick either way for the clock's grain.
        double got_ms = (ticks_of(servers[i]) - before[i]) * 1000.0 / ticks_per_second;
        double most = (got_ms + 1000.0 / ticks_per_second) * 100.0 / window_ms;
        double least = (got_ms - 1000.0 / ticks_per_second) * 100.0 / ((ended - started) / 1e6);
        EXPECT_LE(usage, most + 3) << confs[i] << " got " << got_ms << " ms";
        EXPECT_GE(usage, least - 3) << confs[i] << " got " << got_ms << " ms";
    }
}

}  // namespace
