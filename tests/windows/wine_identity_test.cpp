// srvwarden.exe under Wine keeps its own directory's server, whatever else
// of that name runs: another directory's server started before it (with the
// lower PID), on the same volume or on another where its file has the same
// index, or a look-alike name in its own directory. Each impostor burns
// a core, so taking one for the server would end it. And it keeps its own
// server through an upgrade that renames the running file away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "wine_watchdog.h"

namespace {

// Whether process.exe, run in `directory`, lists a row for `pid`.
bool listed(const std::string &directory, const std::string &pid) {
    std::string list = output_of(directory, "SRVWARDEN_SAMPLE_MS=160 timeout 60 " WINE_PROGRAM " process.exe");
    return std::regex_search(list, std::regex("\n\\S+ " + pid + " "));
}

}  // namespace

TEST_F(WineWatchdog, AnotherServerOfThatNameIsNotTakenForThisDirectorysOwn) {
    struct impostor_case {
        const char *what;
        bool elsewhere;       // in another server directory, else in this one
        std::string program;  // its file name
        bool own_volumes;     // both directories on volumes of their own
    };
    const impostor_case cases[] = {
        {"another directory's server", true, "map-server.exe", false},
        {"a full-width look-alike here", false, "\uFF4D\uFF41\uFF50\uFF0D\uFF53\uFF45\uFF52\uFF56\uFF45\uFF52.exe",
         false},
        {"a look-alike with a Unicode hyphen here", false, "map\u2010server.exe", false},
        // Its file has the same index as this directory's, on another volume.
        {"another volume's server", true, "map-server.exe", true},
    };
    for (const impostor_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) {
            stop_wine();
            directory = make_server_directory(c.own_volumes);
        }
        std::string there = c.elsewhere ? make_server_directory(c.own_volumes) : directory;
        ASSERT_FALSE(there.empty());
        if (c.own_volumes) {
            struct stat here_file, there_file;
            ASSERT_EQ(stat((directory + "/map-server.exe").c_str(), &here_file), 0);
            ASSERT_EQ(stat((there + "/map-server.exe").c_str(), &there_file), 0);
            ASSERT_EQ(here_file.st_ino, there_file.st_ino);
        }
        if (!c.elsewhere) {
            ASSERT_EQ(system(("cp '" + there + "/map-server.exe' '" + there + "/" + c.program + "'").c_str()), 0);
        }
        write_file(there + "/conf/impostor.conf", "cpu_percent: 100\nstart_log: impostor.log\n");
        start_under_wine(there, c.program, "conf/impostor.conf");
        std::vector<std::string> impostor = wait_for_starts(there + "/impostor.log", 1);
        ASSERT_EQ(impostor.size(), 1u);

        write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
        pty_result r = run_watchdog(directory, 2);
        ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
        EXPECT_EQ(r.err, "");
        std::string text = screen_text(r.terminal);
        static const std::regex usage(R"(status is OK \((\d+) % CPU\))");
        EXPECT_EQ(std::regex_replace(text, usage, "status is OK (N % CPU)"),
                  on_screen(banner_with("40", "2") + missing_cycle("2") + healthy_cycle("N", "2")));

        // Our own server was started, and runs alone under the name; the
        // impostor was never asked to end and still runs.
        std::vector<std::string> ours = servers_started(directory + "/map-server.log");
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(servers_listed(directory), ours);
        struct stat unused;
        EXPECT_NE(stat((directory + "/terminate.txt").c_str(), &unused), 0) << "a kill command ran";
        EXPECT_TRUE(listed(there, impostor[0]));
    }
}

// Two server directories hold one binary, the second's map-server.exe a hard
// link of the first's, and each has its own watchdog: each keeps its own
// server, and neither takes, nor ends, the other's.
TEST_F(WineWatchdog, TwoDirectoriesOfOneHardLinkedBinaryEachKeepTheirOwnServer) {
    std::string second = make_server_directory();
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(system(("ln -f '" + directory + "/map-server.exe' '" + second + "/map-server.exe'").c_str()), 0);
    // The first directory's server runs already, and burns a core.
    write_file(directory + "/conf/busy.conf", "cpu_percent: 100\n");
    start_under_wine(directory, "map-server.exe", "conf/busy.conf");
    std::vector<std::string> first_servers = wait_for_starts(directory + "/map-server.log", 1);
    ASSERT_EQ(first_servers.size(), 1u);
    static const std::regex usage(R"(\((\d+) % CPU\))");
    auto screen = [](const pty_result &r) { return std::regex_replace(screen_text(r.terminal), usage, "(N % CPU)"); };

    // The second directory's watchdog starts its own server, leaves the
    // first's alone however busy, and lists only its own.
    write_file(second + "/conf/map_orvane.conf", "cpu_percent: 0\n");
    pty_result r = run_watchdog(second, 2);
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(screen(r), on_screen(banner_with("40", "2") + missing_cycle("2") + healthy_cycle("N", "2")));
    std::vector<std::string> second_servers = servers_started(second + "/map-server.log");
    ASSERT_EQ(second_servers.size(), 1u);
    EXPECT_EQ(servers_listed(second), second_servers);
    struct stat unused;
    EXPECT_NE(stat((second + "/terminate.txt").c_str(), &unused), 0) << "a kill command ran";

    // The first directory's watchdog ends its own runaway and starts a new
    // one; the second's server runs on.
    write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
    r = run_watchdog(directory, 2, {}, "10");
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(screen(r), on_screen(banner_with("10", "2") + runaway_cycle("N", "2") + healthy_cycle("N", "2")));
    std::vector<std::string> started = wait_for_starts(directory + "/map-server.log", 2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(servers_listed(directory), std::vector<std::string>{started[1]});
    EXPECT_EQ(servers_listed(second), second_servers);
}

// An upgrade in place as Windows allows it while the server runs: its file
// renamed away, the new build copied in its place. The old build stays this
// directory's server: no second server is started beside it, and once it
// runs away it is ended and the new build started.
TEST_F(WineWatchdog, AnUpgradeByRenameKeepsTheOldBuildAsTheServerUntilItIsEnded) {
    // The old build idles through the first run of the watchdog, then burns a core.
    const auto busy_at = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    write_file(directory + "/conf/old.conf", "cpu_percent: 100\nbusy_after: 40\n");
    start_under_wine(directory, "map-server.exe", "conf/old.conf");
    std::vector<std::string> old = wait_for_starts(directory + "/map-server.log", 1);
    ASSERT_EQ(old.size(), 1u);
    static const std::regex usage(R"(\((\d+) % CPU\))");
    auto screen = [](const pty_result &r) { return std::regex_replace(screen_text(r.terminal), usage, "(N % CPU)"); };

    // The running file renamed away, the new build not yet in its place:
    // the server runs, nothing to start.
    ASSERT_EQ(rename((directory + "/map-server.exe").c_str(), (directory + "/map-server.old").c_str()), 0);
    write_file(directory + "/conf/map_orvane.conf", "cpu_percent: 0\n");
    pty_result r = run_watchdog(directory, 2);
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(screen(r), on_screen(banner_with("40", "2") + healthy_cycle("N", "2") + healthy_cycle("N", "2")));
    EXPECT_EQ(servers_started(directory + "/map-server.log"), old);
    // The new build in place: the old one is still the server.
    ASSERT_EQ(system(("cp '" MAP_SERVER_EXE "' '" + directory + "/map-server.exe'").c_str()), 0);
    EXPECT_EQ(servers_listed(directory), old);
    ASSERT_LT(std::chrono::steady_clock::now(), busy_at) << "the old build got busy before it was looked at";

    std::this_thread::sleep_until(busy_at + std::chrono::seconds(2));
    r = run_watchdog(directory, 2, {}, "10");
    ASSERT_FALSE(r.timed_out) << screen_text(r.terminal);
    EXPECT_EQ(screen(r), on_screen(banner_with("10", "2") + runaway_cycle("N", "2") + healthy_cycle("N", "2")));
    std::vector<std::string> started = wait_for_starts(directory + "/map-server.log", 2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0], old[0]);
    EXPECT_EQ(servers_listed(directory), std::vector<std::string>{started[1]});
    EXPECT_FALSE(listed(directory, old[0]));
}
