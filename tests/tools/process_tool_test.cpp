// The real process.exe: its table, its names, and ending processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "child_processes.h"
#include "process_tool.h"
#include "test_directory.h"

namespace {

// Exactly the first line of every table, trailing space included.
const char header[] = "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n";

// Listings that do not measure usage need no long window.
const std::vector<std::string> quick = {"SRVWARDEN_SAMPLE_MS=160"};

// pause returns after each caught signal, so the loop keeps the child waiting until a signal ends
// it.
void pause_forever() {
    for (;;) pause();
}

class ProcessTool : public TestDirectory {
protected:
    // Servers started with idle.conf use no CPU and write server.log in their directory, and the
    // tests take a non-empty server.log as the sign a server has started.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TestDirectory::SetUp());
        write_file(directory + "/idle.conf", "cpu_percent: 0\nstart_log: server.log\n");
    }
    // Children stop before the filesystems are detached and the directories removed, so no test
    // process is left running from them; MNT_DETACH unmounts lazily even while the mount is still
    // busy.
    void TearDown() override {
        stop_all_children();
        for (const std::string &path : mounted) umount2(path.c_str(), MNT_DETACH);
        for (const std::string &path : others) remove_tree(path);
        TestDirectory::TearDown();
    }

    // One more fresh directory, removed with the test's own.
    std::string another_directory() {
        others.push_back(make_temp_directory());
        return others.back();
    }
    // Makes `path` a fresh filesystem of its own, unmounted after the test.
    bool make_fresh_filesystem(const std::string &path) {
        if (!mount_fresh_filesystem(path)) return false;
        mounted.push_back(path);
        return true;
    }

    // Starts the demonstration server under the file name `name`, idle.
    pid_t start_server_as(const std::string &name, int nice_value = 0) {
        // The copy under a new file name gives the process that image name; nice_value is what the
        // priority column should reflect.
        copy_program(MAP_SERVER, directory + "/" + name);
        return start_program({directory + "/" + name, "idle.conf"}, directory, nice_value);
    }

    std::map<pid_t, std::vector<std::string>> listing() { return listing_in(""); }

    // The table as process.exe lists it in `where`.
    std::map<pid_t, std::vector<std::string>> listing_in(const std::string &where) {
        // An empty `where` runs in the test's own directory; the checks here do not stop the test,
        // and a malformed table reaches the caller as an empty map.
        pty_result r = run_process_tool({}, quick, where);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        return rows_of(r.out);
    }

    std::vector<std::string> others, mounted;
};

TEST_F(ProcessTool, TheTableHasAHeaderAndOneWellFormedRowPerProcess) {
    // A nice value of 10 is expected to show as BelowNormal.
    pid_t server = start_server_as("cpu-burner.exe", 10);
    // Listing only after the log is written ensures the exec has happened and the row carries the
    // server's own name.
    ASSERT_TRUE(wait_until([&] { return !read_file(directory + "/server.log").empty(); }, 5000));
    pty_result r = run_process_tool({}, quick);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // sizeof header counts the terminating NUL, hence the - 1.
    ASSERT_EQ(r.out.compare(0, sizeof header - 1, header), 0) << r.out.substr(0, 80);

    // A row is a spaceless name, a nonzero pid without leading zeros, one of six priority words,
    // H:MM:SS with minutes and seconds under 60, CPU%, memory, and a trailing space.
    static const std::regex row(
        R"([^ \r\n]+ [1-9][0-9]* (Realtime|High|AboveNormal|Normal|BelowNormal|Low) [0-9]+:[0-5][0-9]:[0-5][0-9] [0-9]+ [0-9]+ )");
    std::istringstream lines(r.out.substr(sizeof header - 1));
    std::string line;
    long previous = 0;
    // Lines are split at '\n' alone, so each must still end in '\r', which is checked and dropped
    // before matching.
    while (std::getline(lines, line, '\n')) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << line;
        line.pop_back();
        EXPECT_TRUE(std::regex_match(line, row)) << line;
        // The pid follows the first space; each must exceed the one before, so with no process
        // here run from this directory's map-server.exe the whole table is in ascending pid order
        // with no repeats.
        long pid = std::stol(line.substr(line.find(' ') + 1));
        EXPECT_GT(pid, previous) << "rows out of order at " << line;
        previous = pid;
    }

    auto rows = rows_of(r.out);
    ASSERT_EQ(rows.count(server), 1u);
    const std::vector<std::string> &columns = rows[server];
    EXPECT_EQ(columns[0], "cpu-burner.exe");
    EXPECT_EQ(columns[2], "BelowNormal");
    EXPECT_EQ(columns[3], "0:00:00");
    // Column 3 is CPU time, zero for the idle server, and column 5 is resident memory in KiB.
    EXPECT_GT(std::stol(columns[5]), 0) << "resident memory";
    // This test itself is listed too.
    EXPECT_EQ(rows.count(getpid()), 1u);
}

TEST_F(ProcessTool, AZombieIsNotListed) {
    pid_t running = start_child(pause_forever);
    // The child exits at once and is never reaped, so it stays a zombie; is_running turning false
    // marks that state.
    pid_t zombie = start_child([] {});
    ASSERT_TRUE(wait_until([&] { return !is_running(zombie); }, 5000));
    auto rows = listing();
    EXPECT_EQ(rows.count(running), 1u);
    EXPECT_EQ(rows.count(zombie), 0u);
}

TEST_F(ProcessTool, WhatEndsInTheWindowIsLeftOutAndWhatStartsInItIsListed) {
    pid_t ending = start_child(pause_forever);
    pid_t staying = start_child(pause_forever);
    pid_t starting = 0;
    // Halfway through a 1.5-second window, one process ends and another starts.
    std::thread during([&] {
        usleep(700000);
        kill(ending, SIGKILL);
        waitpid(ending, nullptr, 0);
        starting = start_child(pause_forever);
    });
    pty_result r = run_process_tool({}, {"SRVWARDEN_SAMPLE_MS=1500"});
    during.join();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    auto rows = rows_of(r.out);
    EXPECT_EQ(rows.count(ending), 0u);
    EXPECT_EQ(rows.count(staying), 1u);
    ASSERT_EQ(rows.count(starting), 1u) << r.out;
    // Column 4 is CPU%; a process started during the window is measured over its own life, and an
    // idle one shows 0.
    EXPECT_EQ(rows[starting][4], "0");
}

TEST_F(ProcessTool, EveryNameStaysOneToken) {
    // The space and the newline in these names must each become an underscore, and the long name
    // must be shown in full though the kernel keeps only 15 characters.
    pid_t spaced = start_server_as("my server.exe");
    pid_t long_name = start_server_as("a-rather-long-server-name.exe");
    // A file name made to start a row of its own.
    pid_t forger = start_server_as("x\nmap-server.exe");
    // The kernel's short names (truncated to 15 characters) prove each copy has been exec'd before
    // the listing is taken.
    ASSERT_TRUE(wait_until(
        [&] {
            proc_stat a, b, c;
            return stat_of(spaced, &a) && a.comm == "my server.exe" && stat_of(long_name, &b) &&
                   b.comm == "a-rather-long-s" && stat_of(forger, &c) && c.comm == "x\nmap-server.ex";
        },
        5000));
    auto rows = listing();
    // rows_of empties the whole map at a line without the trailing space, which is what a raw
    // newline in a name would leave.
    ASSERT_FALSE(rows.empty()) << "a row did not end with \" \\r\\n\"";
    EXPECT_EQ(rows[spaced][0], "my_server.exe");
    EXPECT_EQ(rows[long_name][0], "a-rather-long-server-name.exe");
    EXPECT_EQ(rows[forger][0], "x_map-server.exe");
    for (pid_t pid : {spaced, long_name, forger}) EXPECT_EQ(rows[pid].size(), 6u) << rows[pid][0];
}

class EndingAProcess : public ProcessTool {
protected:
    // process.exe -k PID, run in the server directory.
    pty_result end(pid_t pid, const std::vector<std::string> &environment = {}) {
        return run_process_tool({"-k", std::to_string(pid)}, environment, directory);
    }
};

// The demonstration server is expected to exit with status 0 on SIGTERM and log it, and the tool
// to report it ended after SIGTERM.
TEST_F(EndingAProcess, TheServerHeedingSigtermEndsByIt) {
    pid_t server = start_server_as("map-server.exe");
    ASSERT_TRUE(wait_until([&] { return !read_file(directory + "/server.log").empty(); }, 5000));
    pty_result r = end(server);
    EXPECT_EQ(r.out, "Process " + std::to_string(server) + " ended after SIGTERM.\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    int status = 0;
    // The test started the server, so it can reap it and read how it ended.
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(read_file(directory + "/server.log").find(" on SIGTERM\n"), std::string::npos);
}

TEST_F(EndingAProcess, TheServerIgnoringSigtermIsKilled) {
    // A '#!' script server: the shell is what the signals reach.
    write_executable(directory + "/map-server.exe", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n");
    pid_t stubborn = start_program({directory + "/map-server.exe"}, directory);
    // The loop waits until /proc shows TERM ignored, so the trap is in place before -k sends
    // SIGTERM.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string status = read_file("/proc/" + std::to_string(stubborn) + "/status");
            return status.find("SigIgn:\t0000000000004000") != std::string::npos;
        },
        5000));
    // The grace comes from the environment, is repeated in the message, and the shell must then
    // die by SIGKILL.
    pty_result r = end(stubborn, {"SRVWARDEN_KILL_GRACE_MS=200"});
    EXPECT_EQ(r.out, "Process " + std::to_string(stubborn) +
                         " did not end within 200 ms of SIGTERM and was killed with SIGKILL.\r\n");
    EXPECT_EQ(r.exit_status, 0);
    int status = 0;
    ASSERT_EQ(waitpid(stubborn, &status, 0), stubborn);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(EndingAProcess, AnythingButThisDirectorysServerIsRefusedAndLeftAlone) {
    // This directory and another one are fresh filesystems, each with its
    // server file made first: two files with one inode number, on two devices.
    const std::string other = another_directory(), other_device = another_directory();
    // Both mounts are fresh, so the server file created first in each lands on the same inode
    // number, checked below on two devices.
    ASSERT_TRUE(make_fresh_filesystem(directory));
    ASSERT_TRUE(make_fresh_filesystem(other_device));
    // This directory's server is a script that keeps a forked copy of itself.
    write_executable(directory + "/map-server.exe", "#!/bin/sh\n(while :; do sleep 1; done) &\nwait\n");
    for (const std::string &elsewhere : {other_device, other}) {
        copy_program(MAP_SERVER, elsewhere + "/map-server.exe");
        write_file(elsewhere + "/idle.conf", "cpu_percent: 0\nstart_log: server.log\n");
    }
    struct stat here, there;
    ASSERT_EQ(stat((directory + "/map-server.exe").c_str(), &here), 0);
    ASSERT_EQ(stat((other_device + "/map-server.exe").c_str(), &there), 0);
    ASSERT_EQ(here.st_ino, there.st_ino);
    ASSERT_NE(here.st_dev, there.st_dev);
    pid_t server = start_program({directory + "/map-server.exe"}, directory);
    // A directory beside it holds the same file through a hard link, and runs it.
    const std::string sharing = directory + "/sharing";
    ASSERT_EQ(mkdir(sharing.c_str(), 0755), 0);
    ASSERT_EQ(link((directory + "/map-server.exe").c_str(), (sharing + "/map-server.exe").c_str()), 0);

    // The unrelated child is a fork of this test binary and is listed by its last path component;
    // the prctl-renamed child is named like the server but runs another file, so it is listed by
    // the full binary path.
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(length, 0);
    const std::string test_binary(self, static_cast<size_t>(length));
    // The script run from sharing is listed by the resolved path of its interpreter, which
    // realpath gives.
    char shell_path[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", shell_path), nullptr);
    const std::string shell = shell_path;
    const std::string not_it = "it is not this directory's map-server.exe.\r\n";
    const struct {
        const char *what;
        pid_t pid;
        std::string listed;  // its image name in the table
        std::string reason;
    } cases[] = {
        {"an unrelated program", start_child(pause_forever), test_binary.substr(test_binary.rfind('/') + 1), not_it},
        {"another directory's server", start_program({other + "/map-server.exe", "idle.conf"}, other),
         other + "/map-server.exe", not_it},
        {"another filesystem's server with the same inode number",
         start_program({other_device + "/map-server.exe", "idle.conf"}, other_device), other_device + "/map-server.exe",
         not_it},
        {"a process naming itself map-server.exe", start_child([] {
             prctl(PR_SET_NAME, "map-server.exe");
             pause_forever();
         }),
         test_binary, not_it},
        {"a child of the server", 0, "map-server.exe(child)",
         "it is a child of this directory's map-server.exe, not the server.\r\n"},
        // A script server is listed by the interpreter that runs it.
        {"another directory's server of the same file", start_program({sharing + "/map-server.exe"}, sharing),
         shell, not_it},
    };
    std::vector<pid_t> pids;
    for (const auto &c : cases) pids.push_back(c.pid);
    // Under way: the renamed task named, the other servers logged, the
    // server's fork there.
    std::map<pid_t, std::vector<std::string>> rows;
    // Listing waits until the rename has taken effect, both other servers have logged, and the
    // server's fork shows; pids[3] is the renamed task, pids[4] the child.
    ASSERT_TRUE(wait_until(
        [&] {
            proc_stat renamed;
            if (!stat_of(pids[3], &renamed) || renamed.comm != "map-server.exe") return false;
            for (const std::string &elsewhere : {other, other_device})
                if (read_file(elsewhere + "/server.log").empty()) return false;
            rows = listing_in(directory);
            for (const auto &[pid, columns] : rows)
                if (columns[0] == "map-server.exe(child)") pids[4] = pid;
            return pids[4] != 0;
        },
        5000));
    EXPECT_EQ(rows[server][0], "map-server.exe");
    // Each process is checked under its listed name, then -k must refuse it with exit status 2 and
    // the reason on standard output.
    for (size_t i = 0; i < pids.size(); i++) {
        EXPECT_EQ(rows[pids[i]][0], cases[i].listed) << cases[i].what;
        pty_result r = end(pids[i]);
        EXPECT_EQ(r.out, "Refusing to end process " + std::to_string(pids[i]) + ": " + cases[i].reason) << cases[i].what;
        EXPECT_EQ(r.err, "") << cases[i].what;
        EXPECT_EQ(r.exit_status, 2) << cases[i].what;
    }
    // No signal reached any of them; the server itself is still there too.
    usleep(100000);
    for (size_t i = 0; i < pids.size(); i++) EXPECT_TRUE(is_running(pids[i])) << cases[i].what;
    EXPECT_TRUE(is_running(server));
}

TEST_F(EndingAProcess, AProcessThatIsGoneOrAZombieIsReportedAsNotRunning) {
    // One child is reaped and gone; the other is left a zombie; both must read as not running with
    // exit status 0.
    pid_t vanished = start_child([] {});
    ASSERT_EQ(waitpid(vanished, nullptr, 0), vanished);
    pid_t zombie = start_child([] {});
    ASSERT_TRUE(wait_until([&] { return !is_running(zombie); }, 5000));
    for (pid_t pid : {vanished, zombie}) {
        pty_result r = end(pid);
        EXPECT_EQ(r.out, "Process " + std::to_string(pid) + " is not running.\r\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, 0);
    }
}

TEST_F(EndingAProcess, WhatIsNotAProcessToEndIsRefused) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        const char *out;
        const char *err;
    } cases[] = {
        {{"-k", "abc"}, {}, "'abc' is not a process identifier.\r\n", ""},
        {{"-k", "-5"}, {}, "'-5' is not a process identifier.\r\n", ""},
        {{"-k", ""}, {}, "'' is not a process identifier.\r\n", ""},
        {{"-k", "2147483648"}, {}, "'2147483648' is not a process identifier.\r\n", ""},
        {{"-k", "0"}, {}, "Refusing to end process 0.\r\n", ""},
        {{"-k", "1"}, {}, "Refusing to end process 1.\r\n", ""},
        {{"-k", "00001"}, {}, "Refusing to end process 1.\r\n", ""},
        {{"-k"}, {}, "", "process.exe: usage: process.exe [-k PID]\n"},
        {{"-x", "5"}, {}, "", "process.exe: usage: process.exe [-k PID]\n"},
        {{"-k", "5", "6"}, {}, "", "process.exe: usage: process.exe [-k PID]\n"},
        {{"-k", "5"}, {"SRVWARDEN_KILL_GRACE_MS=soon"}, "",
         "process.exe: SRVWARDEN_KILL_GRACE_MS must be a whole number of milliseconds from 0 to 60000, not 'soon'\n"},
        {{}, {"SRVWARDEN_SAMPLE_MS=150"}, "",
         "process.exe: SRVWARDEN_SAMPLE_MS must be a whole number of milliseconds from 160 to 60000, not '150'\n"},
    };
    // Every case must exit with status 2: pids that are signed, empty, non-numeric or past
    // 2147483647 are not identifiers, 0 and 1 are refused (leading zeros still read as 1), usage
    // errors go to standard error, and environment values outside their ranges are rejected.
    for (const auto &c : cases) {
        pty_result r = run_process_tool(c.arguments, c.environment);
        // Each case is labelled by its last argument, or "(none)".
        std::string shown = c.arguments.empty() ? "(none)" : c.arguments.back();
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.exit_status, 2) << shown;
    }
}

TEST_F(EndingAProcess, ItRefusesToEndItself) {
    // The shell's identifier is the tool's once the shell has become it.
    pty_options options;
    // $0 in the -c script is the tool's path; echo prints the shell's pid to standard error, and
    // exec keeps that pid, so -k names the tool itself.
    options.argv = {"/bin/sh", "-c", "echo $$ >&2; exec \"$0\" -k $$", PROCESS_TOOL};
    options.environment = environment_with({});
    options.with_terminal = false;
    pty_result r = run_on_pty(options);
    // The first line of standard error is the pid the shell printed.
    std::string pid = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(r.out, "Refusing to end process " + pid + ".\r\n");
    EXPECT_EQ(r.exit_status, 2);
}

}  // namespace
