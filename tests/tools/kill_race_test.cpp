// process.exe -k caught at the moment it signals the server it has checked:
// run under ptrace, it is held at the entry of its signalling system call
// while the server ends and a newcomer takes the server's identifier (placed
// there in the test's private PID namespace). Whatever the tool signals, the
// newcomer must not be what the signal reaches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_processes.h"
#include "test_directory.h"

namespace {

void pause_forever() {
    for (;;) pause();
}

bool sends_a_signal(unsigned long long call) {
    static const unsigned long long signalling[] = {SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo,
                                                    SYS_rt_tgsigqueueinfo, SYS_pidfd_send_signal};
    for (unsigned long long s : signalling)
        if (call == s) return true;
    return false;
}

// Runs the traced `tool` from one stop to the next until it enters a system
// call that sends a signal, and leaves it stopped there (true); false when
// it ends first.
bool hold_at_signalling(pid_t tool) {
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, tool, nullptr, deliver) != 0) return false;
        deliver = 0;
        int status = 0;
        if (waitpid(tool, &status, 0) != tool || !WIFSTOPPED(status)) return false;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tool, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && sends_a_signal(info.entry.nr))
                return true;
        } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            deliver = WSTOPSIG(status);
        }
    }
}

class KillRace : public TestDirectory {};

TEST_F(KillRace, ANewcomerOnTheCheckedServersPidIsNeverSignalled) {
    copy_program(MAP_SERVER, directory + "/map-server.exe");
    write_file(directory + "/idle.conf", "cpu_percent: 0\n");
    ASSERT_TRUE(place_next_pid(400));
    pid_t server = start_program({directory + "/map-server.exe", "idle.conf"}, directory);
    ASSERT_EQ(server, 400);
    ASSERT_TRUE(wait_until([&] { return !read_file(directory + "/map-server.log").empty(); }, 5000));

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t tool = fork();
    if (tool == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (chdir(directory.c_str()) != 0) _exit(126);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        kill(getpid(), SIGSTOP);
        execl(PROCESS_TOOL, PROCESS_TOOL, "-k", "400", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, tool, nullptr,
                     PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL),
              0);
    ASSERT_TRUE(hold_at_signalling(tool)) << "process.exe ended without signalling";

    // Checked and about to be signalled, the server ends; a newcomer takes
    // its identifier.
    kill(server, SIGKILL);
    ASSERT_EQ(waitpid(server, nullptr, 0), server);
    ASSERT_TRUE(place_next_pid(400));
    pid_t newcomer = start_child(pause_forever);
    ASSERT_EQ(newcomer, 400);
    ASSERT_EQ(ptrace(PTRACE_DETACH, tool, nullptr, 0), 0);

    std::string said;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_EQ(said, "Process 400 is not running.\r\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    usleep(100000);
    EXPECT_TRUE(is_running(newcomer));
}

}  // namespace
