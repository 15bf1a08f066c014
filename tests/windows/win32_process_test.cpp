// Our Windows process.exe against real processes: the test binary's own
// helpers, spinning, half busy or idle.
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>
#include <string>

#include "win32_helpers.h"

namespace {

const std::string header = "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n";

std::string process_exe() { return own_directory() + "process.exe"; }

program_result run_tool(const std::string &arguments) {
    return run_captured(process_exe(), "process.exe" + (arguments.empty() ? "" : " " + arguments));
}

struct row {
    bool found = false;
    std::string name, priority, cpu_time;
    int cpu = -1;
};

row row_of(const std::string &table, DWORD pid) {
    static const std::regex pattern(R"((?:^|\n)(\S+) (\d+) (\S+) (\d+:\d\d:\d\d) (\d+) (\d+) \r)");
    for (std::sregex_iterator it(table.begin(), table.end(), pattern), end; it != end; ++it) {
        if (std::stoul((*it)[2].str()) != pid) continue;
        row r;
        r.found = true;
        r.name = (*it)[1].str();
        r.priority = (*it)[3].str();
        r.cpu_time = (*it)[4].str();
        r.cpu = std::stoi((*it)[5].str());
        return r;
    }
    return row();
}

// The share of one core, in percent, that a helper really got over a
// window, for every place the window can have within [from, to], from the
// lines "<time> <cpu time>" it noted (100 ns units). The tool's two looks
// fall somewhere in its run, one window apart, so its reading must lie
// within these. Between two notes the helper's CPU time is known only to lie
// between theirs, so each place gives a least and a most.
struct usage_range {
    bool known = false;
    double least = 0, most = 0;
};

usage_range usage_over_windows(const std::string &timeline, long long from, long long to, long long window) {
    std::vector<std::pair<long long, long long>> notes;
    std::istringstream lines(timeline);
    long long at, cpu;
    while (lines >> at >> cpu) notes.push_back({at, cpu});
    // The notes around a moment: the last at or before it, the first at or after it.
    auto before = [&notes](long long moment) {
        auto it = std::upper_bound(notes.begin(), notes.end(), std::make_pair(moment, LLONG_MAX));
        return it == notes.begin() ? notes.end() : it - 1;
    };
    auto after = [&notes](long long moment) {
        return std::lower_bound(notes.begin(), notes.end(), std::make_pair(moment, LLONG_MIN));
    };
    usage_range range;
    for (long long start = from; start + window <= to; start += 5 * 10000) {
        auto start_before = before(start), start_after = after(start);
        auto end_before = before(start + window), end_after = after(start + window);
        if (start_before == notes.end() || start_after == notes.end() || end_before == notes.end() ||
            end_after == notes.end())
            continue;
        double least = 100.0 * static_cast<double>(end_before->second - start_after->second) / static_cast<double>(window);
        double most = 100.0 * static_cast<double>(end_after->second - start_before->second) / static_cast<double>(window);
        range.least = range.known ? std::min(range.least, least) : least;
        range.most = range.known ? std::max(range.most, most) : most;
        range.known = true;
    }
    return range;
}

// The time of the last complete note.
long long last_note(const std::string &timeline) {
    std::istringstream lines(timeline.substr(0, timeline.rfind('\n') + 1));
    long long at, cpu, last = LLONG_MIN;
    while (lines >> at >> cpu) last = at;
    return last;
}

// CPU times count in ticks of 10 ms at each end of the window, and the
// reading is rounded.
const double usage_tolerance = 2;

class ProcessTool : public ::testing::Test {
protected:
    void SetUp() override {
        directory = enter_temp_directory();
        SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", nullptr);
    }
    void TearDown() override {
        for (PROCESS_INFORMATION &helper : helpers) stop_helper(helper);
        SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", nullptr);
        leave_temp_directory(directory);
    }
    DWORD start(const std::string &mode, const std::string &program = "") {
        helpers.push_back(start_helper(mode, program));
        return helpers.back().hProcess != nullptr ? helpers.back().dwProcessId : 0;
    }
    std::string directory;
    std::vector<PROCESS_INFORMATION> helpers;
};

}  // namespace

TEST_F(ProcessTool, ListsEveryProcessWithItsUsageOverTheWindow) {
    // Each helper notes the CPU time it really gets; on a machine busy with
    // other work that can be far below what it asks for.
    DWORD spinning = start("spin@spin.timeline");
    DWORD half = start("half@half.timeline");
    DWORD idle = start("idle@idle.timeline");
    ASSERT_NE(spinning, 0u);
    ASSERT_NE(half, 0u);
    ASSERT_NE(idle, 0u);
    Sleep(1000);  // past their start-up

    const long long window = 2000 * 10000LL;
    SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", "2000");
    long long from = now_100ns();
    program_result r = run_tool("");
    long long to = now_100ns();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.compare(0, header.size(), header), 0) << r.out.substr(0, 200);
    // Every line is a row of six space-ended columns ended by "\r\n".
    static const std::regex line(R"(\S+ \d+ [A-Za-z]+ \d+:\d\d:\d\d \d+ \d+ )");
    size_t rows = 0;
    for (size_t at = header.size(); at < r.out.size(); rows++) {
        size_t end = r.out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a row without \"\\r\\n\"";
        EXPECT_TRUE(std::regex_match(r.out.substr(at, end - at), line)) << r.out.substr(at, end - at);
        at = end + 2;
    }
    EXPECT_GE(rows, 4u);

    row s = row_of(r.out, spinning), h = row_of(r.out, half), i = row_of(r.out, idle);
    ASSERT_TRUE(s.found && h.found && i.found) << r.out;
    EXPECT_EQ(s.name, "windows_tests.exe");
    EXPECT_EQ(s.priority, "Normal");
    EXPECT_EQ(i.cpu_time, "0:00:00");
    // Each reading is what its helper got over some stretch of one window
    // within the tool's run.
    const struct {
        const char *timeline;
        const row &reading;
    } helpers_read[] = {{"spin.timeline", s}, {"half.timeline", h}, {"idle.timeline", i}};
    for (const auto &helper : helpers_read) {
        // The helper notes again within a tenth of a second or so, once it
        // gets the CPU.
        std::string timeline = read_file(helper.timeline);
        for (int waited = 0; last_note(timeline) < to && waited < 100; waited++) {
            Sleep(50);
            timeline = read_file(helper.timeline);
        }
        usage_range got = usage_over_windows(timeline, from, to, window);
        ASSERT_TRUE(got.known) << helper.timeline;
        EXPECT_GE(helper.reading.cpu, got.least - usage_tolerance) << helper.timeline << " got " << got.least
                                                                   << ".." << got.most;
        EXPECT_LE(helper.reading.cpu, got.most + usage_tolerance) << helper.timeline << " got " << got.least
                                                                  << ".." << got.most;
    }
}

TEST_F(ProcessTool, ANameWithSpacesStaysOneToken) {
    std::string copy = directory + "\\my map server.exe";
    ASSERT_TRUE(CopyFileA((own_directory() + "windows_tests.exe").c_str(), copy.c_str(), FALSE));
    DWORD pid = start("idle", copy);
    ASSERT_NE(pid, 0u);
    SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", "160");
    program_result r = run_tool("");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(row_of(r.out, pid).name, "my_map_server.exe") << r.out;
    for (PROCESS_INFORMATION &helper : helpers) stop_helper(helper);  // before the copy is removed
}

TEST_F(ProcessTool, KillEndsTheProcessAndWaitsUntilItIsGone) {
    // This directory's server: the test binary as .\map-server.exe.
    ASSERT_TRUE(CopyFileA((own_directory() + "windows_tests.exe").c_str(), "map-server.exe", FALSE));
    DWORD pid = start("spin", directory + "\\map-server.exe");
    ASSERT_NE(pid, 0u);
    program_result r = run_tool("-k " + std::to_string(pid));
    // Started without a console, it cannot be asked with Ctrl-C.
    EXPECT_EQ(r.out, "Process " + std::to_string(pid) +
                         " could not be sent Ctrl-C and was ended at once with TerminateProcess.\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(WaitForSingleObject(helpers.back().hProcess, 0), WAIT_OBJECT_0) << "still running";

    // Ended, though this test still holds it open: not running.
    r = run_tool("-k " + std::to_string(pid));
    EXPECT_EQ(r.out, "Process " + std::to_string(pid) + " is not running.\r\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProcessTool, KillRefusesWhatIsNoServer) {
    struct kill_case {
        std::string argument, out;
        int status;
    };
    const kill_case cases[] = {
        {"abc", "'abc' is not a process identifier.\r\n", 2},
        {"-5", "'-5' is not a process identifier.\r\n", 2},
        {"12a", "'12a' is not a process identifier.\r\n", 2},
        {"4294967296", "'4294967296' is not a process identifier.\r\n", 2},
        {"0", "Refusing to end process 0.\r\n", 2},
        {"4", "Refusing to end process 4.\r\n", 2},
        {"99999996", "Process 99999996 is not running.\r\n", 0},
    };
    for (const kill_case &c : cases) {
        program_result r = run_tool("-k " + c.argument);
        EXPECT_EQ(r.out, c.out) << c.argument;
        EXPECT_EQ(r.status, c.status) << c.argument;
    }
}

// Standard error is in text mode: its lines end in "\r\n" as Windows writes them.
TEST_F(ProcessTool, ABadSettingOrUsageIsRefusedOnStandardError) {
    SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", "150");
    program_result r = run_tool("");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "process.exe: SRVWARDEN_SAMPLE_MS must be a whole number of milliseconds from 160 to 60000, "
                     "not '150'\r\n");
    SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", nullptr);
    r = run_tool("-x");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "process.exe: usage: process.exe [-k PID]\r\n");

    // Nothing is ended with a grace period it cannot read.
    DWORD pid = start("idle");
    ASSERT_NE(pid, 0u);
    SetEnvironmentVariableA("SRVWARDEN_KILL_GRACE_MS", "60001");
    r = run_tool("-k " + std::to_string(pid));
    SetEnvironmentVariableA("SRVWARDEN_KILL_GRACE_MS", nullptr);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "process.exe: SRVWARDEN_KILL_GRACE_MS must be a whole number of milliseconds from 0 to 60000, "
                     "not '60001'\r\n");
    EXPECT_EQ(WaitForSingleObject(helpers.back().hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}
