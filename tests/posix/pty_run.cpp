/*
 * Runs a program either on a pseudo-terminal or detached from any terminal, and keeps what reaches
 * the terminal, standard output and standard error apart. run_on_pty forks the child, then loops:
 * it polls, drains all three streams, lets the caller's callbacks type keys, hang up or kill, and
 * reaps without blocking. It reports the exit status or the signal. The remaining helpers build
 * environments, mask time stamps and handle the files and directories the tests work in.
 */
#include "pty_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

extern char **environ;

// The monotonic clock is used so that a change to the wall clock cannot move the deadline.
long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

namespace {

// The pipes are O_CLOEXEC, so their own descriptors close at exec while the dup2 copies on 1 and 2
// stay open. execve does no search path, so argv[0] must be a path, and the child gets exactly
// options.environment. A failed chdir exits with 126 and a failed exec with 127.
[[noreturn]] void exec_child(const pty_options &options, int out_fd, int err_fd) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    std::vector<char *> argv;
    for (const std::string &a : options.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (const std::string &e : options.environment) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    execve(argv[0], argv.data(), env.data());
    _exit(127);
}

// Reads until read returns 0 or -1. Every descriptor is made non-blocking first, so "nothing yet"
// (EAGAIN) ends the drain instead of hanging, and so does a closed master.
void drain(int fd, std::string &into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        return;
    }
}

}  // namespace

pty_result run_on_pty(const pty_options &options) {
    pty_result result;
    int out_pipe[2], err_pipe[2];
    // If either pipe cannot be made, the default result is returned and nothing is run.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    int master = -1;
    pid_t child;
    if (options.with_terminal) {
        struct termios raw;
        memset(&raw, 0, sizeof raw);
        // Raw mode means no echo, no line editing and no output processing, so result.terminal
        // holds the program's bytes as written; its "\r\n" come from the program itself.
        cfmakeraw(&raw);
        // ^C (VINTR set to 3 below) raises SIGINT only when signals are asked for; ^S and ^Q pause
        // and resume output only with flow_control.
        if (options.signals) raw.c_lflag |= ISIG;
        if (options.flow_control) {
            raw.c_iflag |= IXON;
            raw.c_cc[VSTOP] = 0x13;
            raw.c_cc[VSTART] = 0x11;
        }
        raw.c_cc[VINTR] = 3;
        raw.c_cc[VMIN] = 1;
        child = forkpty(&master, nullptr, &raw, nullptr);
        if (child == 0) {
            // Standard input stays the terminal; output and error go to pipes.
            exec_child(options, out_pipe[1], err_pipe[1]);
        }
    } else {
        child = fork();
        if (child == 0) {
            // Standard input is /dev/null here, so nothing can be read from a terminal either.
            setsid();  // a new session: no controlling terminal
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            exec_child(options, out_pipe[1], err_pipe[1]);
        }
    }
    // The parent's write ends are closed so that a drain sees the end once the child and its
    // descendants close theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) return result;
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    if (master >= 0) fcntl(master, F_SETFL, O_NONBLOCK);

    long deadline = now_ms() + options.timeout_ms;
    bool typed = false;
    int typed_texts = 0;
    int status = 0;
    for (;;) {
        struct pollfd fds[3] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // The 20 ms timeout bounds each round, so callbacks, the deadline and the reaping are
        // checked even when nothing is written.
        poll(fds, 3, 20);
        if (master >= 0) drain(master, result.terminal);
        drain(out_pipe[0], result.out);
        drain(err_pipe[0], result.err);
        // type_when can type only once per run; keys_when below is asked every round and told how
        // many texts it has typed so far.
        if (!typed && options.type_when) {
            std::string keys = options.type_when(result.terminal);
            if (!keys.empty()) {
                typed = true;
                if (write(master, keys.data(), keys.size()) < 0) {
                }
            }
        }
        if (master >= 0 && options.keys_when) {
            std::string keys = options.keys_when(result.terminal, typed_texts);
            if (!keys.empty()) {
                typed_texts++;
                if (write(master, keys.data(), keys.size()) < 0) {
                }
            }
        }
        if (master >= 0 && options.hang_up_when && options.hang_up_when(result.terminal)) {
            close(master);
            master = -1;
        }
        // Both stop_when and the deadline kill with SIGKILL. The loop still runs until waitpid
        // reaps the child, so status always holds its end.
        if (options.stop_when && options.stop_when(result.terminal)) kill(child, SIGKILL);
        if (now_ms() > deadline) {
            result.timed_out = true;
            kill(child, SIGKILL);
        }
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
    }
    // What was written before the end is still in the terminal and the pipes.
    if (master >= 0) {
        drain(master, result.terminal);
        close(master);
    }
    drain(out_pipe[0], result.out);
    drain(err_pipe[0], result.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Only the field for how the child ended is set; the other keeps its default.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Each override first drops every entry whose name matches without regard to case, so {"COMSPEC",
// "ComSpec=x"} removes both spellings and then adds only ComSpec=x. An override with no '=' only
// removes.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) env.push_back(*e);
    for (const std::string &o : overrides) {
        std::string name = o.substr(0, o.find('='));
        std::vector<std::string> kept;
        for (const std::string &e : env) {
            std::string entry_name = e.substr(0, e.find('='));
            if (strcasecmp(entry_name.c_str(), name.c_str()) != 0) kept.push_back(e);
        }
        env = kept;
        if (o.find('=') != std::string::npos) env.push_back(o);
    }
    return env;
}

std::string mask_stamps(const std::string &text) {
    // For example, "[03/05/40 @ 07:08]" becomes "[stamp]", so outputs can be compared byte for
    // byte.
    static const std::regex stamp(R"(\[\d\d/\d\d/\d\d @ \d\d:\d\d\])");
    return std::regex_replace(text, stamp, "[stamp]");
}

std::string make_temp_directory() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/srvwarden-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // An empty string means no directory was made.
    if (mkdtemp(buffer.data()) == nullptr) return "";
    return buffer.data();
}

bool mount_fresh_filesystem(const std::string &path) {
    // The static makes the unshare happen once per process. Making "/" private keeps the tmpfs
    // mounts from showing outside this mount namespace.
    static const bool own_namespace =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own_namespace && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
    write_file(path, bytes);
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "", which the tests take to mean that no command was
// logged.
std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void remove_tree(const std::string &path) {
    // The empty path and "/" are refused before rm -rf runs.
    if (path.empty() || path == "/") return;
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) {
    }
}
