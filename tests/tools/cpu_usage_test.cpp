// process.exe measuring CPU usage, as percent of one core over its sampling
// window. The machine may be busy with other work, so each reading is held
// against what the measured process really got: its CPU time (from
// /proc/PID/stat) just before the listing started and just after it ended,
// over the wall time between, which brackets the tool's own window.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "child_processes.h"
#include "process_tool.h"
#include "test_directory.h"

namespace {

// Milliseconds since boot: the clock /proc's start times count from.
double boot_ms() {
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

unsigned long long ticks_of(pid_t pid) {
    proc_stat stat;
    return stat_of(pid, &stat) ? stat.utime + stat.stime : 0;
}

class CpuUsage : public TestDirectory {};

TEST_F(CpuUsage, IsWhatTheProcessGotInPercentOfOneCore) {
    copy_program(MAP_SERVER, directory + "/cpu-burner.exe");
    const struct {
        const char *conf;
        bool in_window;  // started within the window, not before it
        int nice_value;
    } cases[] = {
        // The busiest at a high priority, to get most of a core on a busy
        // machine too: a reading a few percent off stands out there.
        {"cpu_percent: 100\n", false, -19},
        {"cpu_percent: 0\n", false, 0},
        {"cpu_percent: 50\n", false, 0},
        // Busy only from a minute after its start.
        {"cpu_percent: 100\nbusy_after: 60\n", false, 0},
        // Judged over its life so far, all of it inside the window.
        {"cpu_percent: 100\n", true, -19},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::vector<pid_t> servers(count, 0);
    auto start = [&](size_t i) {
        std::string conf = "case" + std::to_string(i) + ".conf";
        write_file(directory + "/" + conf, cases[i].conf);
        servers[i] = start_program({directory + "/cpu-burner.exe", conf}, directory, cases[i].nice_value);
    };
    for (size_t i = 0; i < count; i++)
        if (!cases[i].in_window) start(i);
    // Under way before the window opens.
    ASSERT_TRUE(wait_until([&] { return !read_file(directory + "/map-server.log").empty(); }, 5000));
    usleep(300000);

    const double window_ms = 2000, in_window_after_ms = 700;
    std::vector<unsigned long long> before(count, 0);
    double opened = boot_ms();
    for (size_t i = 0; i < count; i++)
        if (!cases[i].in_window) before[i] = ticks_of(servers[i]);
    std::thread late([&] {
        usleep(static_cast<useconds_t>(in_window_after_ms * 1000));
        for (size_t i = 0; i < count; i++)
            if (cases[i].in_window) start(i);
    });
    pty_result r = run_process_tool({}, {"SRVWARDEN_SAMPLE_MS=" + std::to_string(static_cast<int>(window_ms))});
    late.join();
    std::vector<unsigned long long> after(count);
    for (size_t i = 0; i < count; i++) after[i] = ticks_of(servers[i]);
    double closed = boot_ms();
    ASSERT_EQ(r.exit_status, 0);
    auto rows = rows_of(r.out);

    // Each reading is a whole percent (half a percent off at most), and
    // /proc counts CPU time in ticks: user and system time each cut down to
    // a whole tick, so any one look is up to two ticks short, and a
    // difference of two looks up to two ticks off either way. That holds for
    // the tool's two looks as for the test's. A process started within the
    // window is judged over its age, from a start time and a clock each cut
    // to a whole tick: one tick either way. Apart from that, the tool's span
    // lies within the test's bracket, and is at least the window (or the
    // time from the process's start to the window's end); a process gets at
    // most its span on one core, and spreads what it got over the bracket
    // evenly, so over the tool's shorter span it got at least its share.
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(std::string(cases[i].conf) + (cases[i].in_window ? "(started in the window)" : ""));
        ASSERT_EQ(rows.count(servers[i]), 1u);
        long long usage = std::stoll(rows[servers[i]][4]);
        double got_ms = static_cast<double>(after[i] - before[i]) * tick_ms;
        double least_span = window_ms, most_span = closed - opened, span_error = 0;
        if (cases[i].in_window) {
            proc_stat stat;
            ASSERT_TRUE(stat_of(servers[i], &stat));
            double born = static_cast<double>(stat.starttime) * tick_ms;
            ASSERT_GT(born, opened);
            ASSERT_LT(born + tick_ms, opened + window_ms);
            least_span = opened + window_ms - (born + tick_ms);
            most_span = closed - born;
            span_error = tick_ms;
        }
        double most = 100.0 * (std::min(got_ms + 2 * tick_ms, least_span) + 2 * tick_ms) / (least_span - span_error);
        double least =
            100.0 * ((got_ms - 2 * tick_ms) * least_span / most_span - 2 * tick_ms) / (least_span + span_error);
        EXPECT_LE(usage, most + 0.5) << "got " << got_ms << " ms in " << most_span << " ms";
        EXPECT_GE(usage, least - 0.5) << "got " << got_ms << " ms in " << most_span << " ms";
    }
}

}  // namespace
