// process.exe: lists and ends processes on Linux, for srvwarden.
//
//   process.exe          writes the process table to standard output
//   process.exe -k PID   ends process PID: SIGTERM, then SIGKILL after a grace period
//
// The table (process_table.h): a header line, then every instance of this
// directory's server, the busiest first, then every other process in the
// order of the process identifiers:
//
//   Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n
//   map-server.exe 812 Normal 0:00:05 73 5120 \r\n
//
// The image name is the file name of the process's executable. Only a
// process whose executable is the file ./map-server.exe (or that runs it as a
// "#!" script) is listed as "map-server.exe"; see process_table.h for how
// other processes of that name are listed. CPU% is the usage over a sampling
// window, in percent of one core.
//
// -k ends a process only while it is this directory's server; it holds a
// pidfd from before that check to the end, so a process that takes over the
// identifier in between is never signalled.
//
// Environment:
//   SRVWARDEN_SAMPLE_MS      the sampling window in milliseconds (10..60000, default 1000)
//   SRVWARDEN_KILL_GRACE_MS  how long -k waits after SIGTERM (0..60000, default 3000)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proc_parse.h"
#include "process_table.h"

namespace {

// How long -k waits for the process to go after SIGKILL.
const long after_kill_ms = 2000;

void say(const std::string &text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    }
}

void complain(const std::string &message) {
    std::string line = "process.exe: " + message + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
}

// Reads a setting in milliseconds from the environment. Returns false after
// saying what is wrong.
bool setting_ms(const char *name, long long low, long long high, long long *value) {
    const char *text = getenv(name);
    if (text == nullptr) return true;
    if (parse_decimal(text, low, high, value)) return true;
    complain(std::string(name) + " must be a whole number of milliseconds from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + text + "'");
    return false;
}

// The whole content of a small /proc file, or false when it cannot be read
// (most often: the process has gone).
bool read_whole(const std::string &path, std::string *content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content->clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return false;
        }
        if (got == 0) break;
        content->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// Reads and parses a /proc/PID/stat file that is open as `fd`, from its
// start: the kernel makes the text anew on every read from offset 0, so one
// open file serves every look at the process.
bool read_stat_file(int fd, proc_stat *stat) {
    char text[4096];
    ssize_t got;
    do {
        got = pread(fd, text, sizeof text, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && parse_proc_stat(text, static_cast<size_t>(got), stat);
}

// /proc, open once: every file of a process is reached from it, which
// spares the kernel a path walk from the root for each of thousands.
int proc_directory() {
    static int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return directory;
}

// "PID/<file>", the path of a process's file from proc_directory().
struct proc_path {
    char text[48];
    proc_path(long long pid, const char *file) { snprintf(text, sizeof text, "%lld/%s", pid, file); }
};

// Opens /proc/PID/stat: -1 when the process has gone (or, at the limit of
// open files, cannot be looked at now).
int open_stat(long long pid) { return openat(proc_directory(), proc_path(pid, "stat").text, O_RDONLY | O_CLOEXEC); }

bool read_stat(long long pid, proc_stat *stat) {
    int fd = open_stat(pid);
    if (fd < 0) return false;
    bool looked = read_stat_file(fd, stat);
    close(fd);
    return looked;
}

// A zombie has ended and only waits to be reaped: it is not running.
bool is_running(const proc_stat &stat) { return stat.state != 'Z' && stat.state != 'X'; }

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void sleep_ms(long long milliseconds) {
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(milliseconds / 1000);
    rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// The identifiers of every process now, in ascending order; false when /proc
// cannot be read.
bool list_pids(std::vector<long long> *pids) {
    pids->clear();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (struct dirent *entry = readdir(proc)) {
        long long pid;
        if (parse_decimal(entry->d_name, 1, LLONG_MAX, &pid)) pids->push_back(pid);
    }
    closedir(proc);
    std::sort(pids->begin(), pids->end());
    return true;
}

// The system calls themselves: glibc's <sys/pidfd.h> of this generation
// declares them without C linkage for C++.
int open_pidfd(long long pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

int signal_pidfd(int pidfd, int signal_number) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0u));
}

// The file ./map-server.exe as the kernel knows it, read once per run.
struct server_file {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool is_script = false;  // it begins with a "#!" line
    script_line line;
    // The task name of the process that runs the script: the script's own
    // file name when the kernel starts it, or NAME's when "#!/usr/bin/env
    // NAME" goes on to run NAME (cut at 15 bytes, as the kernel keeps it).
    std::string runner_comm;
};

server_file find_server_file() {
    server_file server;
    struct stat info;
    if (stat(server_image_name, &info) != 0 || !S_ISREG(info.st_mode)) return server;
    server.present = true;
    server.device = info.st_dev;
    server.inode = info.st_ino;
    int fd = open(server_image_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char head[256];
        ssize_t got = read(fd, head, sizeof head);
        close(fd);
        server.is_script = got > 0 && parse_script_line(head, static_cast<size_t>(got), &server.line);
    }
    if (server.is_script) {
        bool through_env = image_name("", server.line.interpreter, "") == "env" && !server.line.argument.empty();
        server.runner_comm = through_env ? image_name("", server.line.argument, "").substr(0, 15) : server_image_name;
    }
    return server;
}

// Whether `path` (followed through symbolic links, /proc's own included) is
// the file ./map-server.exe.
bool is_server_file(const server_file &server, const std::string &path) {
    struct stat info;
    return server.present && stat(path.c_str(), &info) == 0 && info.st_dev == server.device &&
           info.st_ino == server.inode;
}

// What /proc tells about a process's name and executable.
struct process_facts {
    std::string exe;   // the executable's path; "" when it cannot be read
    std::string name;  // its image name
    bool named_like_server = false;
    bool same_file = false;  // it runs ./map-server.exe
};

process_facts facts_of(long long pid, const proc_stat &stat, const server_file &server) {
    process_facts facts;
    proc_path exe_link(pid, "exe");
    char target[PATH_MAX];
    ssize_t length = readlinkat(proc_directory(), exe_link.text, target, sizeof target);
    if (length > 0) facts.exe = executable_path(std::string(target, static_cast<size_t>(length)));

    // The arguments are read only where they matter: to widen a cut task
    // name when the executable is unknown, and to find the script a
    // process runs when ./map-server.exe is one.
    bool may_run_script = server.is_script && stat.comm == server.runner_comm;
    std::vector<std::string> argv;
    if ((facts.exe.empty() && stat.comm.size() == 15) || may_run_script) {
        std::string cmdline;
        if (read_whole("/proc/" + std::to_string(pid) + "/cmdline", &cmdline)) argv = split_arguments(cmdline.data(), cmdline.size(), 4);
    }
    facts.name = image_name(stat.comm, facts.exe, argv.empty() ? "" : argv[0]);
    facts.named_like_server = facts.name == server_image_name || stat.comm == server_image_name;

    if (facts.named_like_server) facts.same_file = is_server_file(server, "/proc/" + std::to_string(pid) + "/exe");
    if (!facts.same_file && may_run_script) {
        size_t script = script_argument(argv, server.line);
        if (script != 0 && !argv[script].empty()) {
            // A relative path is the interpreter's, from where it started.
            std::string script_path = argv[script];
            if (script_path[0] != '/') script_path = "/proc/" + std::to_string(pid) + "/cwd/" + script_path;
            facts.same_file = is_server_file(server, script_path);
        }
    }
    return facts;
}

// A process at the first look, with its stat file kept open for the second.
struct first_look {
    long long pid;
    unsigned long long starttime;
    unsigned long long ticks;
    long long seen_ns;  // when the look was taken
    int fd;
};

// Every process's stat file stays open across the window, so allow as many
// open files as the system lets this process have.
void raise_open_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int list_processes() {
    long long window_ms = 1000;
    if (!setting_ms("SRVWARDEN_SAMPLE_MS", 10, 60000, &window_ms)) return 2;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    raise_open_file_limit();
    server_file server = find_server_file();

    // Usage is the CPU time a process spends between two looks, one window
    // apart, each timed by itself: a pass over many processes takes a while,
    // and timing the whole pass once would credit the processes looked at
    // early with time they were not given. A process that vanishes between
    // the looks is simply left out.
    std::vector<long long> pids;
    if (!list_pids(&pids)) {
        complain(std::string("cannot read /proc: ") + strerror(errno));
        return 1;
    }
    std::vector<first_look> before;
    before.reserve(pids.size());
    for (long long pid : pids) {
        int fd = open_stat(pid);
        if (fd < 0) continue;
        proc_stat stat;
        if (read_stat_file(fd, &stat)) {
            before.push_back({pid, stat.starttime, stat.utime + stat.stime, monotonic_ns(), fd});
        } else {
            close(fd);
        }
    }
    sleep_ms(window_ms);

    if (!list_pids(&pids)) {
        complain(std::string("cannot read /proc: ") + strerror(errno));
        return 1;
    }
    struct timespec boot;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    unsigned long long tick_ns = 1000000000ull / static_cast<unsigned long long>(ticks_per_second);
    unsigned long long now_ticks = static_cast<unsigned long long>(boot.tv_sec) * static_cast<unsigned long long>(ticks_per_second) +
                                   static_cast<unsigned long long>(boot.tv_nsec) / tick_ns;

    std::vector<table_row> rows;
    rows.reserve(pids.size());
    // For the rows that run ./map-server.exe: their parents, and their paths.
    std::vector<long long> parents;
    std::vector<long long> server_pids;
    std::vector<std::string> paths;
    parents.reserve(pids.size());
    paths.reserve(pids.size());
    auto earlier = before.begin();
    for (long long pid : pids) {
        // Both lists are in ascending order.
        while (earlier != before.end() && earlier->pid < pid) ++earlier;
        bool seen = earlier != before.end() && earlier->pid == pid;
        proc_stat stat;
        // The file kept open fails to read once its process has gone, even
        // when a new process has taken the identifier since: look that one up
        // afresh.
        bool looked = seen && read_stat_file(earlier->fd, &stat);
        long long seen_ns = monotonic_ns();
        if (!looked) looked = read_stat(pid, &stat);
        if (!looked || !is_running(stat)) continue;
        unsigned long long ticks = stat.utime + stat.stime;
        long long usage;
        if (seen && earlier->starttime == stat.starttime) {
            usage = cpu_percent(ticks >= earlier->ticks ? ticks - earlier->ticks : 0,
                                static_cast<unsigned long long>(seen_ns - earlier->seen_ns), ticks_per_second);
        } else {
            // Started within the window (or a new process under a reused
            // identifier): its usage over its life so far.
            unsigned long long age = now_ticks > stat.starttime ? now_ticks - stat.starttime : 0;
            usage = cpu_percent(ticks, age * tick_ns, ticks_per_second);
        }

        process_facts facts = facts_of(pid, stat, server);
        table_row row;
        row.name = facts.name;
        row.pid = static_cast<unsigned long long>(pid);
        row.priority = priority_class(stat.nice, stat.policy);
        row.cpu_time = format_cpu_time(ticks, ticks_per_second);
        row.usage = usage;
        row.memory_kib = static_cast<unsigned long long>(stat.rss * page_kib);
        row.identity = facts.named_like_server ? server_identity::other_server : server_identity::unrelated;
        if (facts.same_file) {
            row.identity = server_identity::this_server;
            server_pids.push_back(pid);
        }
        rows.push_back(row);
        parents.push_back(stat.ppid);
        paths.push_back(facts.named_like_server || facts.same_file ? facts.exe : std::string());
    }
    for (const first_look &look : before) close(look.fd);

    // A process forked by an instance of the server runs the same file, but
    // is that instance's child, not the server. server_pids is in order.
    for (size_t i = 0; i < rows.size(); i++) {
        identity_facts facts;
        facts.named_like_server = rows[i].identity != server_identity::unrelated;
        facts.same_file = rows[i].identity == server_identity::this_server;
        facts.parent_is_server = std::binary_search(server_pids.begin(), server_pids.end(), parents[i]);
        rows[i].identity = identify(facts);
        rows[i].name = listed_name(rows[i].identity, rows[i].name, paths[i]);
    }
    say(format_table(rows));
    if (fflush(stdout) != 0) {
        complain(std::string("cannot write the table: ") + strerror(errno));
        return 1;
    }
    return 0;
}

// Whether the process behind `pidfd` has ended: its pidfd reads as ready
// once it has, zombie or reaped. Waits up to `milliseconds` for it.
bool ended_within(int pidfd, long long milliseconds) {
    long long deadline = monotonic_ns() + milliseconds * 1000000LL;
    for (;;) {
        struct pollfd watch = {pidfd, POLLIN, 0};
        long long left_ms = (deadline - monotonic_ns() + 999999) / 1000000;
        if (left_ms < 0) left_ms = 0;
        int ready = poll(&watch, 1, static_cast<int>(std::min(left_ms, static_cast<long long>(INT_MAX))));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left_ms == 0) return false;
    }
}

// What process `pid` is to this directory's server, from /proc, now.
server_identity identity_of(long long pid, const proc_stat &stat) {
    server_file server = find_server_file();
    process_facts facts = facts_of(pid, stat, server);
    identity_facts identity;
    identity.named_like_server = facts.named_like_server;
    identity.same_file = facts.same_file;
    proc_stat parent;
    if (facts.same_file && stat.ppid > 0 && read_stat(stat.ppid, &parent) && is_running(parent))
        identity.parent_is_server = facts_of(stat.ppid, parent, server).same_file;
    return identify(identity);
}

int end_process(const std::string &text) {
    long long grace_ms = 3000;
    if (!setting_ms("SRVWARDEN_KILL_GRACE_MS", 0, 60000, &grace_ms)) return 2;

    long long pid;
    if (!parse_decimal(text, 0, INT_MAX, &pid)) {
        say("'" + text + "' is not a process identifier.\r\n");
        return 2;
    }
    std::string name = "Process " + std::to_string(pid);
    // 0 would signal our own process group, and 1 is the system's init.
    if (pid == 0 || pid == 1 || pid == getpid()) {
        say("Refusing to end process " + std::to_string(pid) + ".\r\n");
        return 2;
    }
    // The pidfd is taken first and every signal goes through it: should the
    // process end and its identifier be reused while it is checked, the
    // pidfd still names the ended one, the check below sees that, and no
    // signal reaches the newcomer.
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        if (errno == ESRCH) {
            say(name + " is not running.\r\n");
            return 0;
        }
        say(name + " could not be ended: " + strerror(errno) + ".\r\n");
        return 1;
    }
    proc_stat stat;
    bool running = read_stat(pid, &stat) && is_running(stat);
    server_identity identity = running ? identity_of(pid, stat) : server_identity::unrelated;
    // Still running after the check: what /proc told was about this process.
    if (!running || ended_within(pidfd, 0)) {
        close(pidfd);
        say(name + " is not running.\r\n");
        return 0;
    }
    std::string refusal = kill_refusal(static_cast<unsigned long long>(pid), identity);
    if (!refusal.empty()) {
        close(pidfd);
        say(refusal);
        return refused_status;
    }

    int status = 0;
    if (signal_pidfd(pidfd, SIGTERM) != 0) {
        if (errno == ESRCH) {
            say(name + " is not running.\r\n");
        } else {
            say(name + " could not be ended: " + strerror(errno) + ".\r\n");
            status = 1;
        }
    } else if (ended_within(pidfd, grace_ms)) {
        say(name + " ended after SIGTERM.\r\n");
    } else if (signal_pidfd(pidfd, SIGKILL) != 0 && errno != ESRCH) {
        say(name + " could not be ended: " + strerror(errno) + ".\r\n");
        status = 1;
    } else if (ended_within(pidfd, after_kill_ms)) {
        say(name + " did not end within " + std::to_string(grace_ms) + " ms of SIGTERM and was killed with SIGKILL.\r\n");
    } else {
        say(name + " could not be ended: it is still running after SIGKILL.\r\n");
        status = 1;
    }
    close(pidfd);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) return list_processes();
    if (argc == 3 && strcmp(argv[1], "-k") == 0) {
        int status = end_process(argv[2]);
        fflush(stdout);
        return status;
    }
    complain("usage: process.exe [-k PID]");
    return 2;
}
