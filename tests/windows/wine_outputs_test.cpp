// What srvwarden.exe reads is the cycle's own, and nothing stops the
// watching, under Wine: an old process.txt is never believed, a server that
// could not be ended is not started a second time, and the console's
// QuickEdit mode is off while it runs; a lock file another program holds is
// said to be in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "wine_watchdog.h"

namespace {

const std::string old_list = list_with("map-server.exe 5 Normal 0:00:01 3 100 \r\n");

// Starts wine-helper.exe holding `file` of `directory` open, sharing `share`
// ("none" or "read"), and waits until it holds it.
void hold(const std::string &directory, const std::string &file, const std::string &share) {
    start_under_wine(directory, WINE_HELPER_EXE, "hold " + file + " " + share);
    for (int waited = 0; !exists(directory + "/" + file + ".held") && waited < 300; waited++) usleep(100000);
    ASSERT_TRUE(exists(directory + "/" + file + ".held"));
}

// srvwarden.exe with a limit of 40 and an interval of 2, to its end; with
// `value` for COMSPEC when given, set on the Windows side (a COMSPEC from the
// Unix side gives way to the one in Wine's registry).
pty_result run_to_end(const std::string &directory, const std::string &comspec) {
    std::string command = comspec.empty() ? std::string(WINE_PROGRAM " srvwarden.exe 40 2")
                                          : WINE_PROGRAM " '" WINE_HELPER_EXE "' set COMSPEC '" + comspec +
                                                "' 'srvwarden.exe 40 2'";
    return run_on_pty(wine_console(directory, command));
}

// The console input's mode bits in question.
constexpr unsigned long insert_mode = 0x20, quick_edit_mode = 0x40, extended_flags = 0x80;

unsigned long mode_in(const std::string &line) {
    std::smatch found;
    static const std::regex mode(R"(input mode 0x([0-9a-f]+)\r\n)");
    if (!std::regex_search(line, found, mode)) return 0;
    return std::stoul(found[1].str(), nullptr, 16);
}

}  // namespace

TEST_F(WineWatchdog, AnOldListIsNeverBelieved) {
    struct stale_case {
        const char *what;
        std::string comspec;  // empty: Wine's own
        const char *reader;  // a program holding process.txt open, sharing only reading
    };
    const stale_case cases[] = {
        {"COMSPEC names nothing", "C:\\nothing\\cmd.exe", nullptr},
        {"process.txt held open by a reader", "", "read"},
    };
    for (const stale_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) {
            stop_wine();
            directory = make_server_directory();
        }
        write_file(directory + "/process.txt", old_list);
        if (c.reader != nullptr) {
            ASSERT_NO_FATAL_FAILURE(hold(directory, "process.txt", c.reader));
        }
        pty_result r = run_to_end(directory, c.comspec);
        ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
        EXPECT_EQ(screen_text(r.terminal), on_screen(banner_with("40", "2") + first_cycle_without_a_list) + "\n");
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_TRUE(servers_started(directory + "/map-server.log").empty());
    }
}

TEST_F(WineWatchdog, AServerThatCannotBeEndedIsNotStartedAgain) {
    // terminate.txt held without sharing: the kill command cannot run.
    write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 100\n");
    ASSERT_NO_FATAL_FAILURE(hold(directory, "terminate.txt", "none"));
    pty_result r = run_watchdog(directory, 3, {}, "0");
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    static const std::regex usage(R"(exceeded the allowed CPU usage \(\d+ % CPU\))");
    EXPECT_EQ(std::regex_replace(screen_text(r.terminal), usage, "exceeded the allowed CPU usage (N % CPU)"),
              on_screen(banner_with("0", "2") + missing_cycle("2") + left_running_cycle("N", "2") +
                        left_running_cycle("N", "2")));
    // The one server started in the first cycle, still running, and no other.
    EXPECT_EQ(servers_started(directory + "/map-server.log").size(), 1u);
    EXPECT_EQ(servers_listed(directory).size(), 1u);
}

TEST_F(WineWatchdog, QuickEditAndInsertModeAreOffWhileItRuns) {
    // The console's own mode first: the helper on a console of its own.
    ASSERT_EQ(system(("cp '" WINE_HELPER_EXE "' '" + directory + "/process.exe'").c_str()), 0);
    pty_result plain = run_on_pty(wine_console(directory, WINE_PROGRAM " process.exe console-mode before.txt"));
    ASSERT_FALSE(plain.timed_out);
    unsigned long before = mode_in(read_file(directory + "/before.txt"));
    ASSERT_EQ(before & (quick_edit_mode | insert_mode), quick_edit_mode | insert_mode)
        << "the console starts with them off: nothing to see";

    // Then as srvwarden.exe's process tool, on srvwarden.exe's console.
    pty_result r = run_watchdog(directory, 1);
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    unsigned long during = mode_in(read_file(directory + "/modes.txt"));
    EXPECT_EQ(during, (before | extended_flags) & ~(quick_edit_mode | insert_mode))
        << std::hex << before << " " << during;
}

TEST_F(WineWatchdog, ALockFileAnotherProgramHoldsIsSaidToBeInUse) {
    ASSERT_NO_FATAL_FAILURE(hold(directory, "srvwarden.lock", "none"));
    pty_result r = run_to_end(directory, "");
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(screen_text(r.terminal),
              "srvwarden.lock is in use by another program, so this directory cannot be locked; close it there.\n");
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_FALSE(exists(directory + "/process.txt")) << "a command ran";
}
