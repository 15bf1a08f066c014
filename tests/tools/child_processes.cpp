/*
 * Launches, inspects and ends the processes a test uses, learning their state from /proc/PID/stat
 * and /proc/PID/status through parse_proc_stat. Once the test is made a subreaper, orphaned
 * descendants are reparented to it, so the /proc scans that compare parent ids find them among its
 * children. stop_all_children relies on that: it polls through wait_until, killing and reaping
 * until no child is left. play_server is the body the test binary runs when it acts as the server,
 * set up by a "name: value" file.
 */
#include "child_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// The result is not checked.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

pid_t start_program(const std::vector<std::string> &argv, const std::string &directory, int nice_value,
                    uid_t user) {
    pid_t child = fork();
    if (child == 0) {
        // Standard error stays inherited; only input and output go to /dev/null.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        // Status 126 marks a failed chdir or identity change, and 127 marks a failed execv.
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
        if (nice_value != 0) setpriority(PRIO_PROCESS, 0, nice_value);
        // The group is set first, because a process that has given up its user id can no longer
        // change its group. The same number serves as both ids.
        if (user != 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path.
        execv(args[0], args.data());
        // _exit skips the atexit handlers and stdio flushes that the forked copy inherited from
        // the parent.
        _exit(127);
    }
    return child;
}

pid_t start_child(const std::function<void()> &body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    return child;
}

// A /proc entry that names a process: its identifier, or 0.
static pid_t pid_of_entry(const char *name) {
    char *end = nullptr;
    long pid = strtol(name, &end, 10);
    // Names such as "self" leave `end` at their start and give 0. Only values from 1 to INT_MAX
    // are accepted, so every result fits in a pid_t.
    return *end == '\0' && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (struct dirent *entry = readdir(proc)) {
        pid_t pid = pid_of_entry(entry->d_name);
        proc_stat stat;
        // A process that ends between readdir and stat_of fails stat_of and is skipped.
        if (pid != 0 && stat_of(pid, &stat) && stat.ppid == parent) children.push_back(pid);
    }
    closedir(proc);
    return children;
}

void stop_all_children() {
    wait_until(
        [] {
            // Killed children stay listed as zombies until reaped, so the reaping loop is what
            // empties the list. Descendants reparented in the meantime are caught in later rounds.
            for (pid_t child : children_of(getpid())) kill(child, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return children_of(getpid()).empty();
        },
        5000);
}

bool stat_of(pid_t pid, proc_stat *stat) {
    // A missing file reads as empty text, which yields false.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    return !text.empty() && parse_proc_stat(text.data(), text.size(), stat);
}

bool is_running(pid_t pid) {
    proc_stat stat;
    if (!stat_of(pid, &stat) || stat.state == 'X') return false;
    // A zombie first thread with others running on: the process runs.
    if (stat.state != 'Z') return true;
    // A zombie first thread whose process still has other threads counts as running. A "Threads:"
    // value other than 1 means running, and no such line means not.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 9, "Threads:\t") == 0) return line != "Threads:\t1";
    return false;
}

std::vector<pid_t> processes_running_from(const std::string &directory) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    // The trailing slash keeps "/a/b" from matching executables under "/a/bc".
    std::string prefix = directory + "/";
    while (struct dirent *entry = readdir(proc)) {
        pid_t pid = pid_of_entry(entry->d_name);
        if (pid == 0) continue;
        char target[PATH_MAX];
        // readlink writes no terminator, so `length` bounds the text. Processes whose link cannot
        // be read are skipped.
        ssize_t length = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target, sizeof target);
        if (length <= 0 || std::string(target, static_cast<size_t>(length)).compare(0, prefix.size(), prefix) != 0)
            continue;
        if (is_running(pid)) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    // Only sleeps are counted, so the condition's own run time lengthens the wait. With timeout_ms
    // 25 the condition is checked at 0, 10, 20 and 30, and then false is returned.
    for (int waited = 0;; waited += 10) {
        if (condition()) return true;
        if (waited >= timeout_ms) return false;
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void write_executable(const std::string &path, const std::string &content) {
    {
        // The inner scope closes the stream, so the file is complete before it is marked
        // executable.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
    }
    chmod(path.c_str(), 0755);
}

void copy_program(const std::string &from, const std::string &to) {
    std::ifstream source(from, std::ios::binary);
    std::stringstream content;
    content << source.rdbuf();
    write_executable(to, content.str());
}

bool place_next_pid(pid_t pid) {
    std::ofstream file("/proc/sys/kernel/ns_last_pid");
    // The kernel gives the next process the last pid plus one, so writing 99 makes the next fork
    // get 100 if it is free.
    file << (pid - 1);
    // The flush makes the write happen now, so a refusal shows in the stream state.
    file.flush();
    return static_cast<bool>(file);
}

namespace {

void burn_forever() {
    // volatile keeps the loop from being optimised away, so it keeps a core busy.
    for (volatile unsigned long spin = 0;; spin = spin + 1) {
    }
}

}  // namespace

int play_server(int argc, char **argv) {
    if (argc < 2) return 2;
    std::ifstream conf(argv[1]);
    std::string line, start_log = "map-server.log", task_name, directory;
    long cpu_percent = 0, child_after_ms = -1, port = 0, end_main_thread = 0;
    while (std::getline(conf, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        // std::stol throws on a value that is not a number. Later lines override earlier ones, and
        // unknown names are ignored.
        if (name == "cpu_percent") cpu_percent = std::stol(value);
        if (name == "start_log") start_log = value;
        if (name == "task_name") task_name = value;
        if (name == "child_after_ms") child_after_ms = std::stol(value);
        if (name == "chdir") directory = value;
        if (name == "port") port = std::stol(value);
        if (name == "end_main_thread") end_main_thread = std::stol(value);
    }
    // The port first: a second copy fails on it, as a real server would.
    if (port > 0) {
        // The listener is held until the process ends. SIGCLOEXEC does not keep it from a forked
        // child.
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
            std::ofstream log(start_log, std::ios::app);
            log << "pid " << getpid() << " found its port taken\n";
            return 3;
        }
    }
    {
        std::ofstream log(start_log, std::ios::app);
        log << "pid " << getpid() << " started at now\n";
    }
    // A captureless lambda converts to a plain handler, and it calls only _exit.
    signal(SIGTERM, [](int) { _exit(0); });
    if (!task_name.empty()) prctl(PR_SET_NAME, task_name.c_str());
    // The start log has already been written in the starting directory.
    if (!directory.empty() && chdir(directory.c_str()) != 0) return 2;
    if (child_after_ms >= 0) {
        usleep(static_cast<useconds_t>(child_after_ms) * 1000);
        // The forked child burns a core from then on and inherits the SIGTERM handler.
        if (fork() == 0) burn_forever();
    }
    // The first thread ends and another runs on, busy or idle.
    static bool busy = cpu_percent > 0;
    pthread_t other;
    // If the thread cannot be created, the first thread carries on below.
    if (end_main_thread != 0 && pthread_create(&other, nullptr, [](void *) -> void * {
            if (busy) burn_forever();
            for (;;) pause();
        }, nullptr) == 0)
        pthread_exit(nullptr);
    if (busy) burn_forever();
    for (;;) pause();
}
