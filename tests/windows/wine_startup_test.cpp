// srvwarden.exe under Wine at start-up: a refused parameter, an accepted
// line, no interpreter to be found, and one watchdog per directory. Each run
// is srvwarden.exe itself on a pseudo-terminal, so that killing it ends the
// Windows process and the system closes its handles.
//
// WINEPREFIX names the prefix to use; every Wine process in it is stopped
// after each test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../posix/pty_run.h"
#include "terminal_screen.h"

namespace {

std::string banner(const std::string &limit, const std::string &interval) {
    return "Orvane map-server.exe auto-restart tool by Tolvek\n"
           "-------------------------------------------------\n\n"
           "- Using a CPU limit of " + limit + " %.\n"
           "CPU limit may be overridden with first command line parameter.\n"
           "(ex. \"srvwarden 50\" for 50% CPU limit)\n"
           "\n- map-server.exe's status will be checked every " + interval + " seconds\n"
           "Status checking interval may be overridden with second command line parameter.\n"
           "(ex. \"srvwarden 50 30\" for 50% CPU limit & 30 second check)\n\n";
}

// A terminal shows no trailing space: "running! \r\n" reads "running!".
const std::string missing_cycle =
    "[stamp] Checking Windows processes.\n"
    "[stamp] map-server.exe does not appear to be running!\n"
    "[stamp] ... restarting\n"
    "[stamp] Sleeping for 2 seconds.\n";

const std::string directory_taken = "Another srvwarden already watches this directory (it holds srvwarden.lock).\n";

std::string screen_text(const std::string &terminal) {
    terminal_screen screen;
    screen.feed(terminal);
    return mask_stamps(screen.text());
}

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

void stop_wine() {
    std::string wineserver = directory_of(WINE_PROGRAM) + "/wineserver";
    if (system(("timeout 60 " + wineserver + " -k; timeout 60 " + wineserver + " -w").c_str()) != 0) {
    }
}

class WineStartup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("WINEPREFIX"), nullptr) << "WINEPREFIX must name the prefix to run in";
        setenv("WINEDEBUG", "-all", 1);
        stop_wine();
        directory = make_temp_directory();
        ASSERT_FALSE(directory.empty());
        ASSERT_EQ(mkdir((directory + "/conf").c_str(), 0755), 0);
        write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
        for (const char *program : {SRVWARDEN_EXE, PROCESS_EXE, MAP_SERVER_EXE})
            ASSERT_EQ(system(("cp '" + std::string(program) + "' '" + directory + "/'").c_str()), 0) << program;
    }

    void TearDown() override {
        stop_wine();
        remove_tree(directory);
    }

    // srvwarden.exe with `parameters`, on a screen tall and wide enough that
    // nothing scrolls or wraps. Wine gives a program the terminal as its
    // console only when its standard output is the terminal too.
    pty_options srvwarden(const std::string &parameters, const std::vector<std::string> &environment = {}) {
        pty_options options;
        options.argv = {"/bin/sh", "-c",
                        "stty cols 200 rows 500 && exec " WINE_PROGRAM " srvwarden.exe " + parameters +
                            " >/dev/tty"};
        // Wine sets COMSPEC to its own cmd.exe; no DISPLAY, so no window opens.
        std::vector<std::string> overrides = {"COMSPEC", "DISPLAY", "WAYLAND_DISPLAY"};
        overrides.insert(overrides.end(), environment.begin(), environment.end());
        options.environment = environment_with(overrides);
        options.directory = directory;
        options.timeout_ms = 120000;
        return options;
    }

    std::string directory;
};

}  // namespace

TEST_F(WineStartup, AHelpRequestIsRefusedWithTheUsageAndNothingRuns) {
    pty_result r = run_on_pty(srvwarden("/?"));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(screen_text(r.terminal),
              "The CPU limit \"/?\" was refused: give a whole number from 0 to 2147483647.\n"
              "Usage: srvwarden [cpu_limit [check_interval]]\n"
              "(cpu_limit in percent, 40 by default; check_interval in seconds, 40 by default)\n");
    EXPECT_EQ(r.exit_status, 5);
    EXPECT_FALSE(exists(directory + "/process.txt")) << "a command ran";
    EXPECT_FALSE(exists(directory + "/srvwarden.lock"));
}

TEST_F(WineStartup, AnAcceptedLineShowsItsBannerAndWatches) {
    pty_options options = srvwarden("50abc 2");
    options.stop_when = [](const std::string &terminal) {
        return screen_text(terminal).find(" Sleeping for 2 seconds.") != std::string::npos;
    };
    pty_result r = run_on_pty(options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(screen_text(r.terminal), banner("50", "2") + missing_cycle);
    EXPECT_TRUE(exists(directory + "/srvwarden.lock"));
}

TEST_F(WineStartup, ASecondWatchdogInTheSameDirectoryIsRefusedUntilTheFirstIsGone) {
    pty_result second;
    bool second_ran = false;
    pty_options first = srvwarden("40 2");
    first.stop_when = [&](const std::string &terminal) {
        // Asked again until the killed first one has been reaped: the second
        // runs once only.
        if (second_ran) return true;
        if (screen_text(terminal).find(" Sleeping for 2 seconds.") == std::string::npos) return false;
        // The first one has started the server and holds the directory.
        second = run_on_pty(srvwarden("40 2"));
        second_ran = true;
        return true;
    };
    pty_result r = run_on_pty(first);
    ASSERT_TRUE(second_ran) << screen_text(r.terminal);
    EXPECT_EQ(screen_text(second.terminal), directory_taken);
    EXPECT_EQ(second.exit_status, 7);

    // The first one is gone, killed; the server it started may live on. A
    // new srvwarden.exe is taken all the same.
    EXPECT_EQ(r.signal, SIGKILL);
    pty_options again = srvwarden("40 2");
    again.stop_when = [](const std::string &terminal) {
        return screen_text(terminal).find(" Sleeping for 2 seconds.") != std::string::npos;
    };
    pty_result third = run_on_pty(again);
    ASSERT_FALSE(third.timed_out);
    EXPECT_EQ(screen_text(third.terminal).substr(0, banner("40", "2").size()), banner("40", "2"));
}

TEST_F(WineStartup, WithoutComspecOrTheSystemsCmdItEndsSayingWhatItLookedFor) {
    // A twin of the prefix, made of hard links, whose system has no cmd.exe
    // and whose registry sets no ComSpec. Files that change are replaced, not
    // written in place, so the prefix itself is left as it was.
    const char *prefix_variable = getenv("WINEPREFIX");
    ASSERT_NE(prefix_variable, nullptr);
    const std::string prefix = prefix_variable;
    const std::string twin = prefix + "-without-cmd";
    const std::string wineserver = directory_of(WINE_PROGRAM) + "/wineserver";
    const std::string make_twin = "rm -rf '" + twin + "' && cp -al '" + prefix + "' '" + twin + "' && rm '" + twin +
                                  "/drive_c/windows/system32/cmd.exe' && sed -i '/^\"ComSpec\"=/d' '" + twin +
                                  "/system.reg'";
    ASSERT_EQ(system(make_twin.c_str()), 0);

    pty_result r = run_on_pty(srvwarden("40 2", {"WINEPREFIX=" + twin}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(screen_text(r.terminal),
              "There is no command interpreter: COMSPEC is not set and C:\\windows\\system32\\cmd.exe does not "
              "exist.\n");
    EXPECT_EQ(r.exit_status, 6);
    EXPECT_FALSE(exists(directory + "/process.txt")) << "a command ran";

    const std::string remove_twin = "WINEPREFIX='" + twin + "' timeout 60 " + wineserver + " -k; WINEPREFIX='" +
                                    twin + "' timeout 60 " + wineserver + " -w; rm -rf '" + twin + "'";
    EXPECT_EQ(system(remove_twin.c_str()), 0);
}
