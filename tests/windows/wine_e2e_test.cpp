// The Windows programs under Wine: srvwarden.exe on a pseudo-terminal, with
// Wine's own cmd.exe as the interpreter, our process.exe and our map-server.exe
// in a fresh server directory. Wine's console draws through escape sequences,
// so the text compared is what a terminal shows, with the stamps masked.
//
// WINEPREFIX names the prefix to use; every Wine process in it is stopped
// after each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "wine_watchdog.h"

namespace {

class WineEndToEnd : public WineWatchdog {
protected:
    void configure(const std::string &text) { write_file(directory + "/conf/map_orvane.conf", text); }
};

}  // namespace

TEST_F(WineEndToEnd, AMissingServerIsStartedAndThenLeftAlone) {
    configure("cpu_percent: 0\n");
    pty_result r = run_watchdog(directory, 3);
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);

    // An idle server reads about 0; the tail of its start-up may show.
    std::string text = screen_text(r.terminal);
    static const std::regex usage(R"(status is OK \((\d+) % CPU\))");
    for (std::sregex_iterator it(text.begin(), text.end(), usage), end; it != end; ++it)
        EXPECT_LE(atoi((*it)[1].str().c_str()), 5) << text;
    EXPECT_EQ(std::regex_replace(text, usage, "status is OK (N % CPU)"),
              on_screen(banner_with("40", "2") + missing_cycle("2") + healthy_cycle("N", "2") +
                        healthy_cycle("N", "2")));
    // Neither the interpreter nor the tools complained.
    EXPECT_EQ(r.err, "");

    // One start, and that server still runs, alone.
    std::vector<std::string> started = servers_started(directory + "/map-server.log");
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> running = servers_listed(directory);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0], started[0]);
}

TEST_F(WineEndToEnd, AServerBurningACoreIsKilledAndRestarted) {
    configure("cpu_percent: 100\n");
    // On a busy machine a core's worth of work may get well under half a
    // core: a limit of 0 is exceeded by any usage at all.
    pty_result r = run_watchdog(directory, 2, {}, "0");
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(r.err, "");

    // The usage read depends on how busy the machine is; anything over the
    // limit will do, and it is masked.
    std::string text = screen_text(r.terminal);
    static const std::regex usage(R"(exceeded the allowed CPU usage \((\d+) % CPU\))");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, usage)) << text;
    int percent = atoi(found[1].str().c_str());
    EXPECT_GT(percent, 0);
    EXPECT_EQ(std::regex_replace(text, usage, "exceeded the allowed CPU usage (N % CPU)"),
              on_screen(banner_with("0", "2") + missing_cycle("2") + runaway_cycle("N", "2")));

    // Two starts; the first server was asked to stop by process.exe -k, the second
    // one runs, alone.
    std::vector<std::string> started = wait_for_starts(directory + "/map-server.log", 2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[0], started[1]);
    EXPECT_EQ(read_file(directory + "/terminate.txt"), "Process " + started[0] + " ended after Ctrl-C.\r\n");
    std::vector<std::string> running = servers_listed(directory);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0], started[1]);
}
