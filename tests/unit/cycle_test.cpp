/*
 * Tests one watch cycle, check_once. It prints a stamped "Checking" line, then captures and scans
 * the process list and compares the server's CPU column with cpu_limit. It kills and restarts a
 * server that is over the limit, restarts a missing one, then sleeps check_interval seconds. The
 * stamp numbers in expected text show which lines share a clock reading. Each recorded command
 * keeps the console length at its run, which proves output order. cpu_limit, check_interval and
 * the scanner are globals, so each case resets them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../watchdog/watchdog.h"
#include "../fake_platform.h"

namespace {

// The exact line the capture hands the interpreter; the line below is the restart, run after a
// kill ended the server or when it is missing.
const char list_command[] = " /C process.exe > process.txt";
const char restart_command[] = " /C start /min /abovenormal map-server.exe conf\\map_orvane.conf";

// Stamp N is "[07/04/05 @ 18:0N]": the fake clock moves one minute per refresh.
std::string stamp(int n) { return "[07/04/05 @ 18:0" + std::to_string(n) + "]"; }

// Nine minute readings are queued, enough for the three-cycle test, which uses seven stamps.
void tick_clock() {
    fake.clock.clear();
    for (int minute = 1; minute <= 9; minute++) fake.clock.push_back({2005, 7, 4, 18, minute});
}

// The server's row puts pid in the second column and cpu in the fifth, after a header and an idle
// row the scan must pass over.
std::string row(const std::string &pid, const std::string &cpu) {
    return "Image PID Priority CPU-Time CPU% Mem\r\nidle.exe 0 Normal 0:00:00 0 4\r\nmap-server.exe " + pid +
           " Normal 0:01:02 " + cpu + " 2048\r\n";
}

// Loops call SetUp themselves to reset the clock, scanner and defaults between cases, since TEST_F
// runs it once per test.
class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        fake_reset();
        tick_clock();
        reset_scanner();
        cpu_limit = 40;
        check_interval = 40;
    }
    void TearDown() override {
        reset_scanner();
        cpu_limit = 40;
        check_interval = 40;
    }
    // Only command lines are compared here; programs are checked in the command tests.
    std::vector<std::string> command_lines() const {
        std::vector<std::string> lines;
        for (const fake_command &c : fake.commands) lines.push_back(c.command_line);
        return lines;
    }
};

struct decision_case {
    const char *name;
    int32_t limit;
    std::string list;
    std::string console;  // after the "Checking" line
    std::vector<std::string> commands;
};

}  // namespace

TEST_F(Cycle, DecidesFromTheServersRow) {
    const std::string kill_812 = " /C process.exe -k  812  > terminate.txt";
    // Only a value above the limit counts: 40 at a limit of 40 is OK, 41 kills. A non-numeric CPU
    // reads as 0, and a row with fewer than four columns counts as missing. The CPU is compared as
    // a signed 32-bit number but printed unsigned: "-5" passes and shows 4294967291, and
    // "4294967295" wraps to -1 and passes. A negative limit makes even 0 an excess.
    const decision_case cases[] = {
        {"below the limit", 40, row("812", "12"),
         stamp(2) + " map-server.exe status is OK (12 % CPU)\r\n" + stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"equal to the limit is OK", 40, row("812", "40"),
         stamp(2) + " map-server.exe status is OK (40 % CPU)\r\n" + stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"one above the limit", 40, row("812", "41"),
         stamp(2) + " map-server.exe has exceeded the allowed CPU usage (41 % CPU)\r\n" + stamp(2) +
             " ... terminating\r\n" + stamp(3) + " ... restarting\r\n" + stamp(3) + " Sleeping for 40 seconds.\r\n",
         {list_command, kill_812, restart_command}},
        {"missing server", 40, "Image PID\r\nother.exe 1 a b 99 \r\n",
         stamp(2) + " map-server.exe does not appear to be running! \r\n" + stamp(2) + " ... restarting\r\n" +
             stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command, restart_command}},
        {"row ends before four columns", 40, "map-server.exe 812 Normal\r\n",
         stamp(2) + " map-server.exe does not appear to be running! \r\n" + stamp(2) + " ... restarting\r\n" +
             stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command, restart_command}},
        {"cpu column not a number", 40, row("812", "n/a"),
         stamp(2) + " map-server.exe status is OK (0 % CPU)\r\n" + stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"limit of 0 and usage 0", 0, row("812", "0"),
         stamp(2) + " map-server.exe status is OK (0 % CPU)\r\n" + stamp(2) + " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"negative limit: 0 is exceeded", -1, row("812", "0"),
         stamp(2) + " map-server.exe has exceeded the allowed CPU usage (0 % CPU)\r\n" + stamp(2) +
             " ... terminating\r\n" + stamp(3) + " ... restarting\r\n" + stamp(3) + " Sleeping for 40 seconds.\r\n",
         {list_command, kill_812, restart_command}},
        {"negative usage against the limit is compared signed", 40, row("812", "-5"),
         stamp(2) + " map-server.exe status is OK (4294967291 % CPU)\r\n" + stamp(2) +
             " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"usage that wraps to negative", 40, row("812", "4294967295"),
         stamp(2) + " map-server.exe status is OK (4294967295 % CPU)\r\n" + stamp(2) +
             " Sleeping for 40 seconds.\r\n",
         {list_command}},
        {"ten-digit identifier is killed", 40, row("4294967295", "99"),
         stamp(2) + " map-server.exe has exceeded the allowed CPU usage (99 % CPU)\r\n" + stamp(2) +
             " ... terminating\r\n" + stamp(3) + " ... restarting\r\n" + stamp(3) + " Sleeping for 40 seconds.\r\n",
         {list_command, " /C process.exe -k  4294967295  > terminate.txt", restart_command}},
    };
    for (const decision_case &c : cases) {
        // Resetting per case also restarts the clock, so each case's stamps begin at 1.
        SetUp();
        cpu_limit = c.limit;
        fake.lists = {c.list};
        check_once();
        EXPECT_EQ(fake.console, stamp(1) + " Checking Windows processes.\r\n" + c.console) << c.name;
        EXPECT_EQ(command_lines(), c.commands) << c.name;
        // Every decision ends in one sleep of 40 seconds, 40000 milliseconds.
        EXPECT_EQ(fake.sleeps, std::vector<uint64_t>{40000}) << c.name;
    }
}

TEST_F(Cycle, CommandsRunAfterTheirMessages) {
    fake.lists = {row("812", "97")};
    check_once();
    ASSERT_EQ(fake.commands.size(), 3u);
    // console_length is the console's size when the command was recorded, so this prefix is what
    // was printed before it ran.
    auto console_before = [](size_t command) {
        return fake.console.substr(0, fake.commands[command].console_length);
    };
    EXPECT_EQ(console_before(0), stamp(1) + " Checking Windows processes.\r\n");
    const std::string terminating = stamp(2) + " ... terminating\r\n";
    const std::string restarting = stamp(3) + " ... restarting\r\n";
    // The terminating and restarting lines are the last text before the kill and restart commands.
    EXPECT_EQ(console_before(1).substr(console_before(1).size() - terminating.size()), terminating);
    EXPECT_EQ(console_before(2).substr(console_before(2).size() - restarting.size()), restarting);
}

TEST_F(Cycle, RestartsOnlyAServerTheKillEnded) {
    const std::string kill_812 = " /C process.exe -k  812  > terminate.txt";
    const std::string over = stamp(1) + " Checking Windows processes.\r\n" + stamp(2) +
                             " map-server.exe has exceeded the allowed CPU usage (97 % CPU)\r\n" + stamp(2) +
                             " ... terminating\r\n";
    const std::string left_running = stamp(3) + " ... map-server.exe could not be ended; it is left running\r\n" +
                                     stamp(3) + " Sleeping for 40 seconds.\r\n";
    struct kill_case {
        const char *name;
        int status;  // the kill command's interpreter's; -1: it could not be started
        bool report_stays;   // an old terminate.txt cannot be removed
        bool report_written; // the kill command writes terminate.txt
        bool restarted;
    };
    // A restart follows only a kill status of 0 with terminate.txt written in this cycle. An old
    // report that stays does not block it when a new one is written. Statuses -1 and 139 fail like
    // 1 and 2.
    const kill_case cases[] = {
        {"ended, or no longer running", 0, false, true, true},
        {"ended, its report written over an old one that stays", 0, true, true, true},
        {"could not be ended", 1, false, true, false},
        {"refused, or bad usage", 2, false, true, false},
        {"the interpreter could not be started", -1, false, true, false},
        {"the interpreter was killed by a signal", 139, false, true, false},
        // An interpreter that cannot open the redirect may end with 0 all the
        // same, without running the kill.
        {"status 0 without a report", 0, false, false, false},
        {"status 0, the old report unchanged", 0, true, false, false},
    };
    for (const kill_case &c : cases) {
        SetUp();
        fake.lists = {row("812", "97")};
        fake.report_present = c.report_stays;
        // report_present leaves an old terminate.txt behind, and report_removable decides whether
        // it can be deleted.
        fake.report_removable = !c.report_stays;
        fake.kill_command_writes = c.report_written;
        int status = c.status;
        // Only the kill line gets the case's status; the list and restart commands report 0.
        fake.command_status = [status, kill_812](const std::string &line) { return line == kill_812 ? status : 0; };
        check_once();
        EXPECT_EQ(fake.console, over + (c.restarted ? stamp(3) + " ... restarting\r\n" + stamp(3) +
                                                          " Sleeping for 40 seconds.\r\n"
                                                    : left_running))
            << c.name;
        std::vector<std::string> expected = {list_command, kill_812};
        if (c.restarted) expected.push_back(restart_command);
        EXPECT_EQ(command_lines(), expected) << c.name;
        // terminate.txt goes just before the kill, as process.txt before the list.
        EXPECT_EQ(fake.removed, (std::vector<std::pair<std::string, size_t>>{{"process.txt", 0}, {"terminate.txt", 1}}))
            << c.name;
        EXPECT_EQ(fake.sleeps, std::vector<uint64_t>{40000}) << c.name;
    }
}

TEST_F(Cycle, IdentifiersThatAreNotNumbersAreNeverPutOnACommandLine) {
    // Each one fails is_process_number: a leading '&', a trailing letter, eleven digits, a sign, a
    // carriage return or a hex prefix.
    const char *identifiers[] = {"&del", "12a", "12345678901", "-5", "+5", "1\r", "0x1f"};
    for (const char *pid : identifiers) {
        SetUp();
        fake.lists = {row(pid, "99")};
        check_once();
        EXPECT_EQ(fake.console, stamp(1) + " Checking Windows processes.\r\n" + stamp(2) +
                                    " map-server.exe has exceeded the allowed CPU usage (99 % CPU)\r\n" + stamp(2) +
                                    " ... its process identifier is not a number; map-server.exe is left alone\r\n" +
                                    stamp(2) + " Sleeping for 40 seconds.\r\n")
            << pid;
        // Only the list ran: the over-limit server is neither killed nor restarted.
        EXPECT_EQ(command_lines(), std::vector<std::string>{list_command}) << pid;
    }
}

TEST_F(Cycle, AnIdentifierCarryingACommandIsLeftAlone) {
    // The row's second column is "&del", so the kill is skipped.
    fake.lists = {"map-server.exe &del x& a b 99 \r\n"};
    check_once();
    EXPECT_EQ(command_lines(), std::vector<std::string>{list_command});
    EXPECT_EQ(fake.console.find("del"), std::string::npos);  // the untrusted text is not echoed
}

// Only one to ten ASCII digits pass; the count is what limits, and "4294967295" was accepted in
// the decision cases.
TEST(ProcessNumber, AcceptsOneToTenDigitsOnly) {
    EXPECT_TRUE(is_process_number("1"));
    EXPECT_TRUE(is_process_number("0"));
    EXPECT_TRUE(is_process_number("1234567890"));
    EXPECT_FALSE(is_process_number(""));
    EXPECT_FALSE(is_process_number("12345678901"));
    EXPECT_FALSE(is_process_number("12 3"));
    EXPECT_FALSE(is_process_number("١٢"));  // not ASCII digits
}

TEST_F(Cycle, SleepsTheWholeIntervalInMilliseconds) {
    struct sleep_case {
        int32_t interval;
        uint64_t milliseconds;
        const char *shown;
    };
    // Seconds become milliseconds in 64 bits. 4294968 seconds gives 4294968000 ms past 32 bits
    // without wrapping, and 0 seconds sleeps 1 ms, not 0.
    const sleep_case cases[] = {
        {40, 40000, "40"},
        {0, 1, "0"},                                  // a count of 0 sleeps one millisecond
        {1, 1000, "1"},
        {4294967, 4294967000u, "4294967"},            // the last count 32 bits hold
        {4294968, 4294968000u, "4294968"},            // past 32 bits: no wrap
        {2147483647, 2147483647000u, "2147483647"},   // the largest interval taken
    };
    for (const sleep_case &c : cases) {
        SetUp();
        check_interval = c.interval;
        fake.lists = {row("812", "1")};
        check_once();
        EXPECT_EQ(fake.sleeps, std::vector<uint64_t>{c.milliseconds}) << c.interval;
        EXPECT_NE(fake.console.find(std::string(" Sleeping for ") + c.shown + " seconds.\r\n"), std::string::npos)
            << c.interval;
    }
}

TEST_F(Cycle, ThreeCyclesInARowResetTheScannerBetweenThem) {
    // healthy, then missing, then over the limit: each cycle sees only its own list.
    fake.lists = {row("812", "5"), "Image PID\r\nother.exe 7 a b 1 \r\n", row("900", "95")};
    check_once();
    check_once();
    check_once();
    EXPECT_EQ(fake.console,
              stamp(1) + " Checking Windows processes.\r\n" + stamp(2) + " map-server.exe status is OK (5 % CPU)\r\n" +
                  stamp(2) + " Sleeping for 40 seconds.\r\n" +
                  stamp(3) + " Checking Windows processes.\r\n" + stamp(4) +
                  " map-server.exe does not appear to be running! \r\n" + stamp(4) + " ... restarting\r\n" +
                  stamp(4) + " Sleeping for 40 seconds.\r\n" +
                  stamp(5) + " Checking Windows processes.\r\n" + stamp(6) +
                  " map-server.exe has exceeded the allowed CPU usage (95 % CPU)\r\n" + stamp(6) +
                  " ... terminating\r\n" + stamp(7) + " ... restarting\r\n" + stamp(7) +
                  " Sleeping for 40 seconds.\r\n");
    EXPECT_EQ(command_lines(), (std::vector<std::string>{list_command, list_command, restart_command, list_command,
                                                          " /C process.exe -k  900  > terminate.txt",
                                                          restart_command}));
    EXPECT_EQ(fake.sleeps, (std::vector<uint64_t>{40000, 40000, 40000}));
    // The scanner is back at SEEK_NAME after the last cycle.
    EXPECT_EQ(scan_state, SEEK_NAME);
}

TEST_F(Cycle, AFailedCaptureEndsTheProgramAfterTheCheckingLine) {
    fake.lists = {""};
    // An empty list is the read failure, status 3. The program ends right after the Checking line,
    // before any decision or sleep, and the message gets no line end.
    EXPECT_TRUE(fake_runs_to_exit([] { check_once(); }));
    EXPECT_EQ(fake.exit_status, 3);
    EXPECT_EQ(fake.console,
              stamp(1) + " Checking Windows processes.\r\nThere was an error reading the process list file.");
    EXPECT_TRUE(fake.sleeps.empty());
}

TEST(Timestamp, FormatsMonthDayYearHourMinuteWithLeadingZeros) {
    struct stamp_case {
        platform_time time;
        const char *text;
    };
    // The year prints as its last two digits, so 2100 gives 00; every stamp is 18 characters.
    const stamp_case cases[] = {
        {{2005, 7, 4, 18, 9}, "[07/04/05 @ 18:09]"},
        {{1970, 1, 1, 0, 0}, "[01/01/70 @ 00:00]"},
        {{1999, 12, 31, 23, 59}, "[12/31/99 @ 23:59]"},
        {{2038, 1, 19, 3, 14}, "[01/19/38 @ 03:14]"},
        {{2100, 2, 28, 12, 5}, "[02/28/00 @ 12:05]"},
    };
    for (const stamp_case &c : cases) {
        char out[timestamp_capacity];
        format_timestamp(&c.time, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(strlen(out), 18u);
    }
}
