// The real srvwarden binary on a pseudo-terminal, at start-up: no command
// interpreter to be found, and one watchdog per directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "pty_run.h"
#include "watchdog_output.h"

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        directory = make_temp_directory();
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override {
        std::string server = read_file(directory + "/server.pid");
        if (!server.empty()) kill(static_cast<pid_t>(std::stol(server)), SIGKILL);
        remove_tree(directory);
    }

    pty_options options_for(const std::string &binary, const std::vector<std::string> &parameters,
                            const std::vector<std::string> &environment) {
        pty_options options;
        options.argv = {binary};
        options.argv.insert(options.argv.end(), parameters.begin(), parameters.end());
        options.environment = environment_with(environment);
        options.directory = directory;
        options.timeout_ms = 20000;
        return options;
    }

    std::string directory;
};

}  // namespace

TEST_F(Startup, WithoutComspecOrAnInterpreterBesideItItEndsSayingWhatItLookedFor) {
    // A copy of srvwarden with nothing beside it.
    std::string binary = directory + "/srvwarden";
    ASSERT_EQ(system(("cp '" SRVWARDEN_BINARY "' '" + binary + "'").c_str()), 0);

    pty_result r = run_on_pty(options_for(binary, {"50", "0"}, {"COMSPEC"}));
    EXPECT_EQ(r.terminal, "There is no command interpreter: COMSPEC is not set and " + directory +
                              "/srvwarden-cmd.exe does not exist.\r\n");
    EXPECT_EQ(r.exit_status, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(directory + "/srvwarden.lock"));

    // With the interpreter beside it, the same start goes on to the banner
    // and the commands; with no list written, the first cycle ends it.
    write_interpreter(directory + "/srvwarden-cmd.exe", "");
    r = run_on_pty(options_for(binary, {"50", "0"}, {"COMSPEC"}));
    EXPECT_EQ(mask_stamps(r.terminal), banner_with("50", "0") + first_cycle_without_a_list);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(read_file(directory + "/commands.log"), " /C process.exe > process.txt\n");
}

TEST_F(Startup, ASecondWatchdogInTheSameDirectoryIsRefusedUntilTheFirstIsGone) {
    // Every restart starts a "server" that outlives the interpreter in a
    // session of its own, as "start" does: it must not keep the lock of the
    // srvwarden whose command started it.
    write_interpreter(directory + "/cmd.sh",
                      "case \"$1\" in\n"
                      "*'> process.txt') printf 'Image Name PID\\r\\n' > process.txt ;;\n"
                      "*start*) [ -f server.pid ] || setsid sh -c 'echo $$ > server.pid; exec sleep 120' "
                      "</dev/null >/dev/null 2>&1 & ;;\n"
                      "esac");
    // The second one's interpreter would leave a log of its own.
    write_interpreter(directory + "/second.sh", "printf '%s\\n' \"$1\" >> second.log");

    pty_result second, third;
    bool second_ran = false;
    pty_options first = options_for(SRVWARDEN_BINARY, {"40", "1"}, {"COMSPEC=cmd.sh"});
    first.stop_when = [&](const std::string &terminal) {
        // Asked again until the killed first one has been reaped: the second
        // runs once only.
        if (second_ran) return true;
        if (count_of(terminal, " Sleeping for 1 seconds.\r\n") < 1 || read_file(directory + "/server.pid").empty())
            return false;
        // The first one has run a whole cycle, started its server and holds
        // the directory: start the second beside it, then end the first.
        second = run_on_pty(options_for(SRVWARDEN_BINARY, {"40", "1"}, {"COMSPEC=second.sh"}));
        second_ran = true;
        return true;
    };
    pty_result r = run_on_pty(first);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.terminal.find("... restarting"), std::string::npos) << r.terminal;

    ASSERT_TRUE(second_ran) << mask_stamps(r.terminal);
    EXPECT_EQ(second.terminal, directory_taken);
    EXPECT_EQ(second.exit_status, 7);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_FALSE(exists(directory + "/second.log")) << "the second one ran a command";

    // The first one was killed, its lock file is still there, and the server
    // it had started still runs: a new srvwarden is taken all the same.
    EXPECT_TRUE(exists(directory + "/srvwarden.lock"));
    std::string server = read_file(directory + "/server.pid");
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(kill(static_cast<pid_t>(std::stol(server)), 0), 0) << "the server is gone";
    pty_options again = options_for(SRVWARDEN_BINARY, {"40", "1"}, {"COMSPEC=cmd.sh"});
    again.stop_when = [](const std::string &terminal) {
        return terminal.find(" Sleeping for 1 seconds.\r\n") != std::string::npos;
    };
    third = run_on_pty(again);
    EXPECT_FALSE(third.timed_out);
    EXPECT_EQ(mask_stamps(third.terminal).substr(0, banner_with("40", "1").size()), banner_with("40", "1"));
    EXPECT_EQ(third.signal, SIGKILL);
}

TEST_F(Startup, ADirectoryWhereTheLockFileCannotBeMadeIsWatchedAllTheSame) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run srvwarden as another user";
    // srvwarden runs as "nobody" in a directory only root may write to.
    std::string binary = directory + "/srvwarden";
    ASSERT_EQ(system(("cp '" SRVWARDEN_BINARY "' '" + binary + "'").c_str()), 0);
    chmod(directory.c_str(), 0755);
    std::string watched = directory + "/read-only";
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    write_interpreter(watched + "/cmd.sh", "");
    chmod(watched.c_str(), 0555);

    pty_options options = options_for("/usr/bin/setpriv", {}, {"COMSPEC=cmd.sh"});
    options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary, "50", "0"};
    options.directory = watched;
    pty_result r = run_on_pty(options);
    EXPECT_EQ(mask_stamps(r.terminal), banner_with("50", "0") + first_cycle_without_a_list);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_FALSE(exists(watched + "/srvwarden.lock"));
}

TEST_F(Startup, WhateverLiesAtTheLockFileTwoWatchdogsNeverRunInOneDirectory) {
    struct planted_lock {
        const char *what;
        std::function<void(const std::string &path)> plant;
    };
    const planted_lock plants[] = {
        {"a dangling link", [](const std::string &p) { ASSERT_EQ(symlink("/nonexistent/lock", p.c_str()), 0); }},
        {"a link to a file elsewhere",
         [](const std::string &p) { ASSERT_EQ(symlink((p + "-elsewhere").c_str(), p.c_str()), 0); }},
        {"a named pipe", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
    };
    for (const planted_lock &plant : plants) {
        SCOPED_TRACE(plant.what);
        remove_tree(directory);
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        write_file(directory + "/srvwarden.lock-elsewhere", "");
        plant.plant(directory + "/srvwarden.lock");
        write_interpreter(directory + "/cmd.sh",
                          "case \"$1\" in *'> process.txt') printf 'Image Name PID\\r\\n' > process.txt ;; esac");
        pty_result second;
        bool second_ran = false;
        pty_options first = options_for(SRVWARDEN_BINARY, {"40", "1"}, {"COMSPEC=cmd.sh"});
        first.stop_when = [&](const std::string &terminal) {
            if (second_ran) return true;
            if (terminal.find(" Sleeping for 1 seconds.\r\n") == std::string::npos) return false;
            second = run_on_pty(options_for(SRVWARDEN_BINARY, {"40", "1"}, {"COMSPEC=cmd.sh"}));
            second_ran = true;
            return true;
        };
        pty_result r = run_on_pty(first);
        EXPECT_EQ(r.signal, SIGKILL);
        ASSERT_TRUE(second_ran) << mask_stamps(r.terminal);
        EXPECT_EQ(second.terminal, directory_taken);
        EXPECT_EQ(second.exit_status, 7);
        EXPECT_EQ(read_file(directory + "/srvwarden.lock-elsewhere"), "");
        EXPECT_FALSE(exists("/nonexistent/lock"));
    }
}

TEST_F(Startup, ALinkAtTheLockFileOfADirectoryThatCannotBeLockedIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run srvwarden as another user";
    // srvwarden runs as "nobody" in a directory it may enter and write to but
    // not read, so that the directory itself cannot be locked: the link at
    // srvwarden.lock could stand in the way of a second watchdog's lock.
    std::string binary = directory + "/srvwarden";
    ASSERT_EQ(system(("cp '" SRVWARDEN_BINARY "' '" + binary + "'").c_str()), 0);
    chmod(directory.c_str(), 0755);
    std::string watched = directory + "/unreadable";
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    write_interpreter(watched + "/cmd.sh", "");
    ASSERT_EQ(symlink("/nonexistent/lock", (watched + "/srvwarden.lock").c_str()), 0);
    chmod(watched.c_str(), 0333);

    pty_options options = options_for("/usr/bin/setpriv", {}, {"COMSPEC=cmd.sh"});
    options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary, "50", "0"};
    options.directory = watched;
    pty_result r = run_on_pty(options);
    EXPECT_EQ(r.terminal, "srvwarden.lock is not a regular file, so this directory cannot be locked; remove it.\r\n");
    EXPECT_EQ(r.exit_status, 7);
}
