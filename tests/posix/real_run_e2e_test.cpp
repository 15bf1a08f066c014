// The whole system for real: srvwarden on a pseudo-terminal in a server
// directory, with our own interpreter, process tool and demonstration
// server, and nothing faked. Each test runs in a private PID namespace (see
// own_namespace_main.cpp), so the processes it counts are its own and it can
// place them at chosen identifiers.
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "child_processes.h"
#include "pty_run.h"
#include "test_directory.h"
#include "watchdog_output.h"

namespace {

// The identifiers in the server's start log, in order of start.
std::vector<pid_t> started_servers(const std::string &log) {
    static const std::regex started(R"(pid (\d+) started at )");
    std::vector<pid_t> pids;
    for (std::sregex_iterator i(log.begin(), log.end(), started), end; i != end; ++i)
        pids.push_back(static_cast<pid_t>(std::stol((*i)[1])));
    return pids;
}

class RealRun : public TestDirectory {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TestDirectory::SetUp());
        copy_program(MAP_SERVER, directory + "/map-server.exe");
        ASSERT_EQ(mkdir((directory + "/conf").c_str(), 0755), 0);
    }

    void TearDown() override {
        if (!directory.empty()) {
            for (pid_t pid : processes_running_from(directory)) kill(pid, SIGKILL);
            stop_all_children();
            EXPECT_EQ(processes_running_from(directory), std::vector<pid_t>()) << "left running";
        }
        TestDirectory::TearDown();
    }

    void configure(const std::string &conf) { write_file(directory + "/conf/map_orvane.conf", conf); }

    std::string log() { return read_file(directory + "/map-server.log"); }

    // Runs srvwarden LIMIT 1 until `sleeps` cycles have ended.
    pty_result watch(size_t sleeps, const std::vector<std::string> &environment, const std::string &limit = "40") {
        pty_options options;
        options.argv = {SRVWARDEN_BINARY, limit, "1"};
        options.environment = environment_with(environment);
        options.environment.push_back("SRVWARDEN_SAMPLE_MS=300");
        options.directory = directory;
        options.timeout_ms = 30000;
        options.stop_when = [sleeps](const std::string &terminal) {
            return count_of(terminal, "Sleeping for 1 seconds.\r\n") >= sleeps;
        };
        return run_on_pty(options);
    }
};

class MissingServer : public RealRun, public ::testing::WithParamInterface<bool> {};

TEST_P(MissingServer, IsStartedAndThenReportedHealthy) {
    configure("cpu_percent: 0\n");
    // The interpreter named by COMSPEC, or the default one beside srvwarden.
    std::vector<std::string> environment = {"COMSPEC"};
    if (GetParam()) environment.push_back(std::string("COMSPEC=") + INTERPRETER);
    pty_result r = watch(3, environment);

    EXPECT_FALSE(r.timed_out);
    std::string expected =
        banner_with("40", "1") + missing_cycle("1") + healthy_cycle("N", "1") + healthy_cycle("N", "1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    // Neither the interpreter nor the tool had anything to complain about.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::vector<pid_t> servers = started_servers(log());
    ASSERT_EQ(servers.size(), 1u) << log();
    EXPECT_TRUE(is_running(servers[0]));
    EXPECT_EQ(processes_running_from(directory), servers);
    EXPECT_NE(read_file(directory + "/process.txt").find("\r\nmap-server.exe " + std::to_string(servers[0]) + " "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Interpreter, MissingServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &parameter) {
                             return parameter.param ? std::string("NamedByComspec") : std::string("BesideSrvwarden");
                         });

TEST_F(RealRun, ARunawayServerIsKilledAndExactlyOneNewOneRuns) {
    configure("cpu_percent: 100\n");
    // A low limit: on a machine busy elsewhere a whole-core server may get
    // well under a core, and must still read as over the limit.
    pty_result r = watch(2, {"COMSPEC=" + std::string(INTERPRETER)}, "10");

    EXPECT_FALSE(r.timed_out);
    std::string expected = banner_with("10", "1") + missing_cycle("1") + runaway_cycle("N", "1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    EXPECT_EQ(r.err, "");

    // The restarted server writes its line in its own time.
    ASSERT_TRUE(wait_until([&] { return started_servers(log()).size() >= 2; }, 5000)) << log();
    std::vector<pid_t> servers = started_servers(log());
    ASSERT_EQ(servers.size(), 2u) << log();
    EXPECT_NE(log().find("pid " + std::to_string(servers[0]) + " stopped at "), std::string::npos) << log();
    EXPECT_EQ(read_file(directory + "/terminate.txt"),
              "Process " + std::to_string(servers[0]) + " ended after SIGTERM.\r\n");
    EXPECT_FALSE(is_running(servers[0]));
    EXPECT_EQ(processes_running_from(directory), std::vector<pid_t>{servers[1]});
}

TEST_F(RealRun, AHealthyServerIsLeftAloneForSeveralCycles) {
    configure("cpu_percent: 10\n");
    pid_t server = start_program({directory + "/map-server.exe", "conf/map_orvane.conf"}, directory);
    ASSERT_TRUE(wait_until([&] { return !started_servers(log()).empty(); }, 5000));
    pty_result r = watch(3, {"COMSPEC=" + std::string(INTERPRETER)});

    EXPECT_FALSE(r.timed_out);
    std::string expected =
        banner_with("40", "1") + healthy_cycle("N", "1") + healthy_cycle("N", "1") + healthy_cycle("N", "1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    EXPECT_EQ(started_servers(log()), std::vector<pid_t>{server});
    EXPECT_TRUE(is_running(server));
    EXPECT_TRUE(read_file(directory + "/terminate.txt").empty());
}

// A TCP port on 127.0.0.1 that no process holds now.
std::string free_port() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool found = bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    close(probe);
    EXPECT_TRUE(found) << "no free port on 127.0.0.1";
    return std::to_string(ntohs(address.sin_port));
}

void burn_forever() {
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
}

// What stands around the server directory when srvwarden starts, and what
// it must then do: each case is one of the ways another process of the
// server's name was once taken for the server, or the server for another.
struct around_case {
    const char *name;
    // Sets the scene in the server directory; returns the processes that
    // must be left running, untouched.
    std::function<std::vector<pid_t>(RealRun &)> scene;
    const char *first_cycle;  // "missing" or "healthy"
};

void PrintTo(const around_case &c, std::ostream *os) { *os << c.name; }

// What a scene around the server directory is made of.
class ServerScenes : public RealRun {
public:
    // Another server directory with a busy server, started now.
    pid_t busy_server_elsewhere(uid_t user) {
        configure("cpu_percent: 0\n");
        other = make_temp_directory();
        chmod(other.c_str(), 0755);
        copy_program(MAP_SERVER, other + "/map-server.exe");
        write_file(other + "/busy.conf", "cpu_percent: 100\nstart_log: /dev/null\n");
        return start_program({other + "/map-server.exe", "busy.conf"}, other, 0, user);
    }
    // This directory's server played by the test binary, started now.
    pid_t own_played_server(const std::string &conf) {
        copy_program("/proc/self/exe", directory + "/map-server.exe");
        configure(conf);
        pid_t server = start_program({directory + "/map-server.exe", "conf/map_orvane.conf"}, directory);
        EXPECT_TRUE(wait_until([&] { return !started_servers(log()).empty(); }, 5000));
        return server;
    }
    // This directory and another hold map-server.exe as a link, symbolic
    // or hard, to one copy of the stand-in server (the test binary) in a
    // third; ours is configured to hold a port of its own.
    void share_one_binary(bool symbolic) {
        shared = make_temp_directory();
        other = make_temp_directory();
        copy_program("/proc/self/exe", shared + "/stand-in");
        for (const std::string &holder : {directory, other}) {
            std::string link_path = holder + "/map-server.exe";
            remove(link_path.c_str());
            int made = symbolic ? symlink((shared + "/stand-in").c_str(), link_path.c_str())
                                : link((shared + "/stand-in").c_str(), link_path.c_str());
            EXPECT_EQ(made, 0) << link_path;
        }
        configure("port: " + free_port() + "\n");
    }
    // The other directory's server, started there, busy.
    pid_t busy_server_in_other() {
        write_file(other + "/busy.conf", "cpu_percent: 100\nstart_log: /dev/null\n");
        return start_program({other + "/map-server.exe", "busy.conf"}, other);
    }
    // Our own server, started now with the settings `conf` and a port.
    pid_t own_server_with(const std::string &conf) {
        write_file(directory + "/conf/own.conf", conf + "port: " + free_port() + "\n");
        pid_t server = start_program({directory + "/map-server.exe", "conf/own.conf"}, directory);
        EXPECT_TRUE(wait_until([&] { return !started_servers(log()).empty(); }, 5000));
        return server;
    }
    // Writes a new build of the server beside the running one and renames
    // it over ./map-server.exe, as an upgrade in place does.
    void upgrade_in_place() {
        copy_program("/proc/self/exe", directory + "/map-server.exe.new");
        EXPECT_EQ(rename((directory + "/map-server.exe.new").c_str(), (directory + "/map-server.exe").c_str()), 0);
    }
    void TearDown() override {
        RealRun::TearDown();
        if (!other.empty()) remove_tree(other);
        if (!shared.empty()) remove_tree(shared);
    }
    std::string other, shared;
};

class AroundTheServer : public ServerScenes, public ::testing::WithParamInterface<around_case> {};

// Whether the first thread of `pid` has ended while the process runs on.
bool first_thread_ended(pid_t pid) {
    proc_stat stat;
    return stat_of(pid, &stat) && stat.state == 'Z' && is_running(pid);
}

TEST_P(AroundTheServer, OnlyItsOwnServerIsWatched) {
    // Whatever stands around gets low identifiers, to be listed first.
    ASSERT_TRUE(place_next_pid(100));
    std::vector<pid_t> bystanders = GetParam().scene(*this);
    size_t started_before = started_servers(log()).size();
    pty_result r = watch(3, {"COMSPEC=" + std::string(INTERPRETER)});

    EXPECT_FALSE(r.timed_out);
    std::string first = std::string(GetParam().first_cycle) == "missing" ? missing_cycle("1") : healthy_cycle("N", "1");
    std::string expected = banner_with("40", "1") + first + healthy_cycle("N", "1") + healthy_cycle("N", "1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(directory + "/terminate.txt").empty());
    ASSERT_TRUE(wait_until([&] { return !started_servers(log()).empty(); }, 5000));
    EXPECT_EQ(started_servers(log()).size(), std::max<size_t>(started_before, 1)) << log();
    for (pid_t pid : bystanders) EXPECT_TRUE(is_running(pid)) << pid;
}

const around_case around_cases[] = {
    {"AnotherDirectorysBusyServer",
     [](RealRun &run) { return std::vector<pid_t>{static_cast<ServerScenes &>(run).busy_server_elsewhere(0)}; },
     "missing"},
    {"AnotherUsersBusyServer",
     [](RealRun &run) { return std::vector<pid_t>{static_cast<ServerScenes &>(run).busy_server_elsewhere(65534)}; },
     "missing"},
    {"AProcessNamingItselfTheServer",
     [](RealRun &run) {
         run.configure("cpu_percent: 0\n");
         return std::vector<pid_t>{start_child([] {
             prctl(PR_SET_NAME, "map-server.exe");
             burn_forever();
         })};
     },
     "missing"},
    {"ItsServerRenamingItsTask",
     [](RealRun &run) {
         static_cast<ServerScenes &>(run).own_played_server("task_name: worker-main\n");
         return std::vector<pid_t>{};
     },
     "healthy"},
    {"ItsServersBusyChildWithALowerPid",
     [](RealRun &run) {
         place_next_pid(300);
         pid_t server = static_cast<ServerScenes &>(run).own_played_server("child_after_ms: 300\n");
         // The fork it makes shortly gets a lower identifier than its own.
         place_next_pid(200);
         EXPECT_TRUE(wait_until([&] { return is_running(200); }, 5000));
         proc_stat child;
         EXPECT_TRUE(stat_of(200, &child) && child.ppid == server);
         return std::vector<pid_t>{200};
     },
     "healthy"},
    {"ASymbolicLinkSharedWithAnotherDirectorysBusyServer",
     [](RealRun &run) {
         auto &around = static_cast<ServerScenes &>(run);
         around.share_one_binary(true);
         return std::vector<pid_t>{around.busy_server_in_other()};
     },
     "missing"},
    {"AHardLinkSharedWithAnotherDirectorysBusyServer",
     [](RealRun &run) {
         auto &around = static_cast<ServerScenes &>(run);
         around.share_one_binary(false);
         return std::vector<pid_t>{around.busy_server_in_other()};
     },
     "missing"},
    {"ItsServerOfASharedBinaryThatMovedToTheRoot",
     [](RealRun &run) {
         auto &around = static_cast<ServerScenes &>(run);
         around.share_one_binary(true);
         return std::vector<pid_t>{around.own_server_with("chdir: /\n")};
     },
     "healthy"},
    {"ItsServerUpgradedInPlace",
     [](RealRun &run) {
         auto &around = static_cast<ServerScenes &>(run);
         copy_program("/proc/self/exe", run.directory + "/map-server.exe");
         pid_t server = around.own_server_with("");
         around.upgrade_in_place();
         return std::vector<pid_t>{server};
     },
     "healthy"},
    {"ItsServerWhoseFirstThreadEnded",
     [](RealRun &run) {
         auto &around = static_cast<ServerScenes &>(run);
         copy_program("/proc/self/exe", run.directory + "/map-server.exe");
         pid_t server = around.own_server_with("end_main_thread: 1\n");
         EXPECT_TRUE(wait_until([&] { return first_thread_ended(server); }, 5000));
         return std::vector<pid_t>{server};
     },
     "healthy"},
    {"ItsScriptServerThatChangesDirectory",
     [](RealRun &run) {
         write_executable(run.directory + "/map-server.exe",
                          "#!/bin/sh\necho \"pid $$ started at now\" >> map-server.log\ncd /\n"
                          "while :; do sleep 1; done\n");
         return std::vector<pid_t>{};
     },
     "missing"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AroundTheServer, ::testing::ValuesIn(around_cases),
                         [](const ::testing::TestParamInfo<around_case> &c) { return std::string(c.param.name); });

// A runaway server that is this directory's though it no longer looks it:
// it is ended, and exactly one new server is started in its place.
struct runaway_case {
    const char *name;
    // Starts the runaway in the directory; returns its identifier.
    std::function<pid_t(ServerScenes &)> scene;
};

void PrintTo(const runaway_case &c, std::ostream *os) { *os << c.name; }

class OddRunawayServer : public ServerScenes, public ::testing::WithParamInterface<runaway_case> {};

TEST_P(OddRunawayServer, IsKilledAndOneNewServerStarted) {
    copy_program("/proc/self/exe", directory + "/map-server.exe");
    pid_t runaway = GetParam().scene(*this);
    ASSERT_TRUE(is_running(runaway));
    // The new server holds the same port once the old one has let it go.
    std::string port = read_file(directory + "/conf/own.conf");
    configure(port.substr(port.find("port: ")));
    pty_result r = watch(2, {"COMSPEC=" + std::string(INTERPRETER)}, "10");

    EXPECT_FALSE(r.timed_out);
    std::string expected = banner_with("10", "1") + runaway_cycle("N", "1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(directory + "/terminate.txt"), "Process " + std::to_string(runaway) + " ended after SIGTERM.\r\n");
    ASSERT_TRUE(wait_until([&] { return started_servers(log()).size() >= 2; }, 5000)) << log();
    std::vector<pid_t> servers = started_servers(log());
    ASSERT_EQ(servers.size(), 2u) << log();
    EXPECT_EQ(log().find("port taken"), std::string::npos) << log();
    EXPECT_FALSE(is_running(runaway));
    EXPECT_TRUE(is_running(servers[1]));
}

const runaway_case runaway_cases[] = {
    {"TheOldBuildAfterAnUpgradeInPlace",
     [](ServerScenes &run) {
         pid_t old_build = run.own_server_with("cpu_percent: 100\n");
         run.upgrade_in_place();
         return old_build;
     }},
    {"AServerWhoseFirstThreadEndedAndWhoseOtherSpins",
     [](ServerScenes &run) {
         pid_t server = run.own_server_with("cpu_percent: 100\nend_main_thread: 1\n");
         EXPECT_TRUE(wait_until([&] { return first_thread_ended(server); }, 5000));
         return server;
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OddRunawayServer, ::testing::ValuesIn(runaway_cases),
                         [](const ::testing::TestParamInfo<runaway_case> &c) { return std::string(c.param.name); });

TEST_F(RealRun, WithoutItsOwnServerFileNothingIsStarted) {
    remove((directory + "/map-server.exe").c_str());
    configure("cpu_percent: 0\n");
    pty_result r = watch(2, {"COMSPEC=" + std::string(INTERPRETER)});
    std::string expected = banner_with("40", "1") + missing_cycle("1") + missing_cycle("1");
    EXPECT_EQ(masked(r.terminal).substr(0, expected.size()), expected) << r.terminal;
    // The interpreter said why, on each restart; the demonstration server
    // beside it was not taken.
    EXPECT_EQ(r.err.substr(0, 112), "srvwarden-cmd.exe: cannot find program 'map-server.exe'\n"
                                    "srvwarden-cmd.exe: cannot find program 'map-server.exe'\n");
    EXPECT_TRUE(log().empty());
}

TEST_F(RealRun, KillEndsItsServerButNotWhatTookAnEndedServersPid) {
    configure("cpu_percent: 0\n");
    ASSERT_TRUE(place_next_pid(400));
    pid_t server = start_program({directory + "/map-server.exe", "conf/map_orvane.conf"}, directory);
    ASSERT_EQ(server, 400);
    ASSERT_TRUE(wait_until([&] { return !started_servers(log()).empty(); }, 5000));
    pty_options list;
    list.argv = {PROCESS_TOOL};
    list.environment = environment_with({"SRVWARDEN_SAMPLE_MS=160"});
    list.directory = directory;
    list.with_terminal = false;
    EXPECT_NE(run_on_pty(list).out.find("\r\nmap-server.exe 400 "), std::string::npos);

    // The server dies between the listing and the kill, and an unrelated
    // program gets its identifier.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(place_next_pid(400));
    pid_t newcomer = start_program({"/bin/sleep", "600"}, directory);
    ASSERT_EQ(newcomer, 400);
    pty_options end = list;
    end.argv = {PROCESS_TOOL, "-k", "400"};
    pty_result r = run_on_pty(end);
    EXPECT_EQ(r.out, "Refusing to end process 400: it is not this directory's map-server.exe.\r\n");
    EXPECT_EQ(r.exit_status, 2);
    usleep(100000);
    EXPECT_TRUE(is_running(newcomer));

    // This directory's server, at the same identifier again, is ended.
    kill(newcomer, SIGKILL);
    waitpid(newcomer, nullptr, 0);
    ASSERT_TRUE(place_next_pid(400));
    ASSERT_EQ(start_program({directory + "/map-server.exe", "conf/map_orvane.conf"}, directory), 400);
    ASSERT_TRUE(wait_until([&] { return started_servers(log()).size() == 2; }, 5000));
    r = run_on_pty(end);
    EXPECT_EQ(r.out, "Process 400 ended after SIGTERM.\r\n");
    EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
