// Ending the server under Wine, through the real srvwarden.exe and cmd.exe:
// process.exe -k asks with Ctrl-C at the server's console first, so a server
// that saves on Ctrl-C keeps its save; one that ignores it is ended after the
// grace period, and one without a console at once. The Ctrl-C never reaches
// the watchdog, which goes on cycling.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "wine_watchdog.h"

TEST_F(WineWatchdog, AServerOverTheLimitIsAskedWithCtrlCBeforeItIsEnded) {
    struct kill_case {
        const char *what;
        const char *configuration;  // besides burning a core
        std::vector<std::string> environment;
        std::string said;  // terminate.txt after "Process <pid>"
        bool saved;        // the server noted its stop in its log
    };
    const kill_case cases[] = {
        // The default grace period, 3000 ms, leaves room for the save.
        {"a server that saves on Ctrl-C", "save_ms: 800\n", {}, " ended after Ctrl-C.\r\n", true},
        {"a server that ignores Ctrl-C", "ignore_ctrl_c: 1\n", {"SRVWARDEN_KILL_GRACE_MS=1500"},
         " did not end within 1500 ms of Ctrl-C and was ended with TerminateProcess.\r\n", false},
        {"a server without a console", "free_console: 1\n", {},
         " could not be sent Ctrl-C and was ended at once with TerminateProcess.\r\n", false},
    };
    for (const kill_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) {
            stop_wine();
            directory = make_server_directory();
        }
        write_file(directory + "/conf/map_orvane.conf", std::string("cpu_percent: 100\n") + c.configuration);
        // A limit of 0: any usage at all is over it, however busy the machine.
        pty_result r = run_watchdog(directory, 3, c.environment, "0");
        ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
        EXPECT_EQ(r.err, "");

        // Missing, then over the limit twice: each server is ended, and the
        // watchdog goes on, not interrupted by either Ctrl-C.
        std::string text = screen_text(r.terminal);
        static const std::regex usage(R"(exceeded the allowed CPU usage \(\d+ % CPU\))");
        EXPECT_EQ(std::regex_replace(text, usage, "exceeded the allowed CPU usage (N % CPU)"),
                  on_screen(banner_with("0", "2") + missing_cycle("2") + runaway_cycle("N", "2") +
                            runaway_cycle("N", "2")));

        std::vector<std::string> started = wait_for_starts(directory + "/map-server.log", 3);
        ASSERT_EQ(started.size(), 3u);
        std::string log = read_file(directory + "/map-server.log");
        for (size_t ended = 0; ended < 2; ended++) {
            std::regex stop_line("pid " + started[ended] +
                                 R"( stopped at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d on Ctrl-C\r\n)");
            EXPECT_EQ(std::regex_search(log, stop_line), c.saved) << log;
        }
        // terminate.txt holds the second kill's words.
        EXPECT_EQ(read_file(directory + "/terminate.txt"), "Process " + started[1] + c.said);
    }
}

// A server started with "start /b" shares the watchdog's console: Ctrl-C
// there would reach the watchdog and the batch that started both, so it is
// ended at once, and says why; the watchdog goes on to start its own. The
// run stops at the end of that first cycle: at a limit of 0 the server it
// starts can read above it in the next cycle while Wine starts it, and its
// kill would write terminate.txt over the first one's words.
TEST_F(WineWatchdog, AServerSharingTheWatchdogsConsoleIsEndedWithoutCtrlC) {
    write_file(directory + "/conf/shared.conf", "cpu_percent: 100\n");
    write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
    write_file(directory + "/both.bat", "@start /b map-server.exe conf\\shared.conf\r\n@srvwarden.exe 0 2\r\n");
    pty_options options = wine_console(directory, "timeout -s KILL 170 " WINE_PROGRAM " cmd /c both.bat");
    options.timeout_ms = 150000;
    options.stop_when = [](const std::string &terminal) {
        return count_of(screen_text(terminal), " Sleeping for 2 seconds.\n") >= 1;
    };
    pty_result r = run_on_pty(options);
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    std::string text = screen_text(r.terminal);
    EXPECT_NE(text.find("has exceeded the allowed CPU usage"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, " Sleeping for 2 seconds.\n"), 1u) << text;

    std::vector<std::string> started = wait_for_starts(directory + "/map-server.log", 2);
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(read_file(directory + "/terminate.txt"),
              "Process " + started[0] +
                  " could not be sent Ctrl-C (its console holds other processes too) and was ended at once with "
                  "TerminateProcess.\r\n");
}
