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

#include <string>
#include <vector>

#include "wine_watchdog.h"

namespace {

class WineStartup : public WineWatchdog {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WineWatchdog::SetUp());
        write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
    }

    // srvwarden.exe itself with `parameters`, not under timeout(1): killing
    // it ends the Windows process.
    pty_options srvwarden(const std::string &parameters, const std::vector<std::string> &environment = {}) {
        return wine_console(directory, WINE_PROGRAM " srvwarden.exe " + parameters, environment);
    }
};

}  // namespace

TEST_F(WineStartup, AHelpRequestIsRefusedWithTheUsageAndNothingRuns) {
    pty_result r = run_on_pty(srvwarden("/?"));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(screen_text(r.terminal),
              on_screen(refusal("CPU limit", "/?")));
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
    EXPECT_EQ(screen_text(r.terminal), on_screen(banner_with("50", "2") + missing_cycle("2")));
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
    EXPECT_EQ(screen_text(second.terminal), on_screen(directory_taken));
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
    const std::string banner = on_screen(banner_with("40", "2"));
    EXPECT_EQ(screen_text(third.terminal).substr(0, banner.size()), banner);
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
