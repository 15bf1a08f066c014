// The README's demonstration, run as a newcomer would run it, on a terminal,
// and ended with Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "child_processes.h"
#include "pty_run.h"
#include "test_directory.h"

namespace {

// Each text must come after the one before it.
void expect_in_order(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const std::string &part : parts) {
        size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "'" << part << "' missing after offset " << at << " in:\n" << text;
        at = found + part.size();
    }
}

// The servers the demonstration starts become our children: whatever it
// leaves, a failed test included, ends with the test.
class Demonstration : public TestDirectory {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TestDirectory::SetUp());
        // Another map-server.exe of the machine, busy, running beside the
        // demonstration from the test's directory: it must be neither watched
        // nor stopped.
        copy_program(BUILD_DIR "/map-server.exe", directory + "/map-server.exe");
        write_file(directory + "/busy.conf", "cpu_percent: 100\n");
        bystander = start_program({directory + "/map-server.exe", "busy.conf"}, directory);
    }
    pid_t bystander = 0;
};

TEST_F(Demonstration, ShowsTheWholeStoryAndStopsItsServerOnCtrlC) {

    pty_options options;
    options.argv = {"/bin/bash", DEMO_SCRIPT};
    options.environment = environment_with({"SRVWARDEN_BUILD_DIR=" BUILD_DIR, "COMSPEC=/nonexistent/cmd.exe"});
    options.signals = true;
    options.timeout_ms = 90000;
    // Ctrl-C once a runaway server has been killed and started again.
    options.type_when = [](const std::string &terminal) {
        size_t exceeded = terminal.find("has exceeded the allowed CPU usage");
        if (exceeded == std::string::npos) return std::string();
        return terminal.find("Sleeping for 5 seconds.\r\n", exceeded) == std::string::npos ? std::string()
                                                                                          : std::string("\x03");
    };
    pty_result r = run_on_pty(options);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    // The demonstration ignores a COMSPEC of the user's: srvwarden uses the
    // interpreter beside it.
    expect_in_order(r.terminal, {"- Using a CPU limit of 40 %.\r\n",
                                 "checked every 5 seconds\r\n",
                                 "] map-server.exe does not appear to be running! \r\n",
                                 "] ... restarting\r\n",
                                 "] map-server.exe status is OK (",
                                 "] map-server.exe has exceeded the allowed CPU usage (",
                                 "] ... terminating\r\n",
                                 "] ... restarting\r\n"});
    expect_in_order(r.out, {"== server directory: ", "== stopping the server (pid ", "== the server's start log"});
    EXPECT_EQ(r.err, "");

    // The scratch server directory is gone, and so is every server it ran.
    std::smatch match;
    const std::string &all = r.out;
    ASSERT_TRUE(std::regex_search(all, match, std::regex("== server directory: (\\S+)")));
    struct stat info;
    EXPECT_NE(stat(match[1].str().c_str(), &info), 0) << match[1];
    static const std::regex started(R"(pid (\d+) started at )");
    int servers = 0;
    for (std::sregex_iterator i(all.begin(), all.end(), started), end; i != end; ++i, servers++)
        EXPECT_FALSE(is_running(static_cast<pid_t>(std::stol((*i)[1])))) << (*i)[0];
    EXPECT_EQ(servers, 2) << all;
    EXPECT_TRUE(is_running(bystander)) << "the demonstration stopped another directory's server";
}

TEST_F(Demonstration, ClosingItsTerminalStopsItsServerAndRemovesItsDirectory) {
    pty_options options;
    options.argv = {"/bin/bash", DEMO_SCRIPT};
    options.environment = environment_with({"SRVWARDEN_BUILD_DIR=" BUILD_DIR});
    options.signals = true;
    options.timeout_ms = 60000;
    // The terminal goes once srvwarden has started the server.
    options.hang_up_when = [](const std::string &terminal) {
        return terminal.find("] Sleeping for 5 seconds.\r\n") != std::string::npos;
    };
    pty_result r = run_on_pty(options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 129) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");

    std::smatch match;
    ASSERT_TRUE(std::regex_search(r.out, match, std::regex("== server directory: (\\S+)"))) << r.out;
    const std::string server_dir = match[1].str();
    EXPECT_NE(r.terminal.find("] ... restarting\r\n"), std::string::npos) << r.terminal;
    // The server does not run on, and the directory is gone.
    EXPECT_TRUE(processes_running_from(server_dir).empty());
    struct stat info;
    EXPECT_NE(stat(server_dir.c_str(), &info), 0) << server_dir;
    EXPECT_TRUE(is_running(bystander)) << "the demonstration stopped another directory's server";
}

}  // namespace
