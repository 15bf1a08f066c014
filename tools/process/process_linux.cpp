// process.exe's facts and signals on Linux: /proc for the looks, a pidfd for
// the hold and the signals (SIGTERM to ask, SIGKILL to force).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "proc_text.h"
#include "process_system.h"

const char system_stop_request[] = "SIGTERM";
const char system_force[] = "SIGKILL";
const char system_forced_verb[] = "killed";
const unsigned long long system_max_pid = INT_MAX;

namespace {

const char server_name[] = "map-server.exe";

// /proc, open once: every file of a process is reached from it, which
// spares the kernel a path walk from the root for each of thousands.
int proc_directory() {
    static int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return directory;
}

// "PID/<file>" or "PID/task/TID/<file>", the path of a process's file from
// proc_directory(); `task` 0 for the process itself.
// Made for every process on every look, so written by hand: snprintf's
// format interpretation cost more than the rest of the path together.
struct proc_path {
    char text[80];
    proc_path(unsigned long long pid, const char *file, unsigned long long task = 0) {
        size_t at = put_decimal(0, pid);
        if (task != 0) {
            at = put_text(at, "/task/");
            at = put_decimal(at, task);
        }
        at = put_text(at, "/");
        put_text(at, file);
    }
    std::string absolute() const { return std::string("/proc/") + text; }

  private:
    size_t put_decimal(size_t at, unsigned long long value) {
        char digits[20];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) text[at++] = digits[--count];
        return at;
    }
    // Ends the text; cuts it short rather than pass the end, as snprintf would.
    size_t put_text(size_t at, const char *part) {
        while (*part != '\0' && at < sizeof text - 1) text[at++] = *part++;
        text[at] = '\0';
        return at;
    }
};

// Reads and parses a stat file open as `fd`, from its start: the kernel
// makes the text anew on every read from offset 0, so one open file serves
// every look at the process.
bool read_stat_file(int fd, proc_stat *stat, stat_fields fields = stat_fields::listing) {
    char text[4096];
    ssize_t got;
    do {
        got = pread(fd, text, sizeof text, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 && parse_proc_stat(text, static_cast<size_t>(got), stat, fields);
}

bool read_stat(const proc_path &path, proc_stat *stat) {
    int fd = openat(proc_directory(), path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool looked = read_stat_file(fd, stat);
    close(fd);
    return looked;
}

bool read_whole(const proc_path &path, std::string *content) {
    int fd = openat(proc_directory(), path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content->clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

std::string read_link(const proc_path &path) {
    char target[PATH_MAX];
    ssize_t length = readlinkat(proc_directory(), path.text, target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool ended(char state) { return state == 'Z' || state == 'X'; }

// The thread through which a process is looked at: 0 for the process itself
// while its first thread runs; once that has ended ('Z') while others run on,
// one of those, as the first thread's exe, cwd and memory are gone with it.
// False when no thread of it is alive.
bool live_task(unsigned long long pid, const proc_stat &stat, unsigned long long *task) {
    *task = 0;
    if (!ended(stat.state)) return true;
    if (stat.state == 'X') return false;
    int fd = openat(proc_directory(), proc_path(pid, "task").text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *tasks = fdopendir(fd);
    if (tasks == nullptr) {
        close(fd);
        return false;
    }
    while (struct dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        unsigned long long tid = strtoull(entry->d_name, &end, 10);
        proc_stat thread;
        if (tid == 0 || tid == pid || *end != '\0') continue;
        if (read_stat(proc_path(pid, "stat", tid), &thread) && !ended(thread.state)) {
            *task = tid;
            break;
        }
    }
    closedir(tasks);
    return *task != 0;
}

long long boot_ticks(long ticks_per_second) {
    struct timespec boot;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return static_cast<long long>(boot.tv_sec) * ticks_per_second +
           static_cast<long long>(boot.tv_nsec) / (1000000000L / ticks_per_second);
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string file_name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the file name at the end of `path` is `name`, without making it.
bool has_file_name(const std::string &path, const std::string &name) {
    size_t start = path.size() - std::min(path.size(), name.size());
    return path.compare(start, std::string::npos, name) == 0 && (start == 0 || path[start - 1] == '/') &&
           path.find('/', start) == std::string::npos;
}

// The current directory and its ./map-server.exe as the kernel knows them,
// read once per run.
struct server_file {
    bool present = false;
    struct stat file {};
    struct stat directory {};
    // The path the kernel gives a process started from it ("/proc/PID/exe"):
    // every symbolic link resolved, the file's own too.
    std::string kernel_path;
    std::string replaced_link;  // what /proc/PID/exe reads once the file was replaced or removed
    std::string real_name;  // the file name at the end of kernel_path
    bool is_script = false;  // it begins with a "#!" line
    script_line line;
    // The task name of the process that runs the script: the script's own
    // file name when the kernel starts it, or NAME's when "#!/usr/bin/env
    // NAME" goes on to run NAME (cut at 15 bytes, as the kernel keeps it).
    std::string runner_comm;
};

const server_file &server() {
    static server_file found;
    static bool looked = false;
    if (looked) return found;
    looked = true;
    stat(".", &found.directory);
    char path[PATH_MAX];
    if (realpath(server_name, path) != nullptr) {
        found.kernel_path = path;
    } else if (realpath(".", path) != nullptr) {
        // Gone from the path: what a process started from it before shows.
        found.kernel_path = std::string(strcmp(path, "/") == 0 ? "" : path) + "/" + server_name;
    }
    found.real_name = file_name_of(found.kernel_path);
    if (!found.kernel_path.empty()) found.replaced_link = found.kernel_path + " (deleted)";
    if (stat(server_name, &found.file) != 0 || !S_ISREG(found.file.st_mode)) return found;
    found.present = true;
    int fd = open(server_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char head[256];
        ssize_t got = read(fd, head, sizeof head);
        close(fd);
        found.is_script = got > 0 && parse_script_line(head, static_cast<size_t>(got), &found.line);
    }
    if (found.is_script) {
        bool through_env = file_name_of(found.line.interpreter) == "env" && !found.line.argument.empty();
        found.runner_comm = through_env ? file_name_of(found.line.argument).substr(0, 15) : server_name;
    }
    return found;
}

// Whether `path` (followed through symbolic links, /proc's own included) is
// the file ./map-server.exe.
bool is_server_file(const std::string &path) {
    struct stat info;
    return server().present && stat(path.c_str(), &info) == 0 && same_file(info, server().file);
}

// How the process uses the server's file, from its executable's link
// `exe_link` (read through thread `task`) and, for a script server, its
// arguments.
server_file_use use_of(unsigned long long pid, unsigned long long task, const proc_stat &stat,
                       const std::string &exe_link, const std::vector<std::string> &argv, bool candidate) {
    const server_file &file = server();
    if (!file.replaced_link.empty() && exe_link == file.replaced_link) return server_file_use::replaced;
    if (candidate && is_server_file(proc_path(pid, "exe", task).absolute())) return server_file_use::same_file;
    if (file.is_script && stat.comm == file.runner_comm) {
        size_t script = script_argument(argv, file.line);
        if (script != 0 && !argv[script].empty()) {
            // A relative path is the interpreter's, from where it started.
            std::string script_path = argv[script];
            if (script_path[0] != '/') script_path = proc_path(pid, "cwd", task).absolute() + "/" + script_path;
            if (is_server_file(script_path)) return server_file_use::same_file;
        }
    }
    return server_file_use::none;
}

// Everything about a process from its stat line `stat`, read just now.
// False when it has no live thread.
bool look_whole(unsigned long long pid, const proc_stat &stat, process_look *look) {
    unsigned long long task;
    if (!live_task(pid, stat, &task)) return false;
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    static const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    long long now_ticks = boot_ticks(ticks_per_second);
    look->pid = pid;
    look->parent = static_cast<unsigned long long>(stat.ppid);
    look->start_time = stat.starttime;
    look->cpu_ticks = stat.utime + stat.stime;
    long long age = now_ticks - static_cast<long long>(stat.starttime);
    look->age_ns = static_cast<unsigned long long>(age > 0 ? age : 0) * (1000000000ull / ticks_per_second);
    long long rss = stat.rss;
    proc_stat thread;
    if (task != 0 && read_stat(proc_path(pid, "stat", task), &thread)) rss = thread.rss;
    look->memory_kib = static_cast<unsigned long long>(rss * page_kib);
    look->priority = priority_class(stat.nice, stat.policy);

    std::string exe_link = read_link(proc_path(pid, "exe", task));
    std::string exe = executable_path(exe_link);
    // The arguments are read only where they matter: to widen a cut task
    // name when the executable is unknown, and to find the script a process
    // runs when ./map-server.exe is one.
    const server_file &file = server();
    std::vector<std::string> argv;
    if ((exe.empty() && stat.comm.size() == 15) || (file.is_script && stat.comm == file.runner_comm)) {
        std::string cmdline;
        if (read_whole(proc_path(pid, "cmdline", task), &cmdline))
            argv = split_arguments(cmdline.data(), cmdline.size(), 4);
    }
    look->image_name = image_name(stat.comm, exe_link, argv.empty() ? "" : argv[0]);
    look->named_like_server = look->image_name == server_name || stat.comm == server_name;
    // Only these are compared with the file: its name, or the name of the
    // file a link of it leads to.
    bool candidate = look->named_like_server || (!file.real_name.empty() && has_file_name(exe, file.real_name));
    look->use = use_of(pid, task, stat, exe_link, argv, candidate);
    look->full_path = look->named_like_server || look->use != server_file_use::none ? exe : std::string();
    return true;
}

// Whether a name in /proc is a process's: decimal digits, no leading zero.
bool process_entry(const char *name, unsigned long long *pid) {
    if (*name < '1' || *name > '9') return false;
    unsigned long long value = 0;
    for (; *name != '\0'; name++) {
        if (*name < '0' || *name > '9' || value > (ULLONG_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<unsigned long long>(*name - '0');
    }
    *pid = value;
    return true;
}

// The identifiers of every process now, in ascending order.
bool list_pids(std::vector<unsigned long long> *pids) {
    pids->clear();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    while (struct dirent *entry = readdir(proc)) {
        unsigned long long pid;
        if (process_entry(entry->d_name, &pid)) pids->push_back(pid);
    }
    closedir(proc);
    // /proc lists processes in ascending order already, but need not.
    if (!std::is_sorted(pids->begin(), pids->end())) std::sort(pids->begin(), pids->end());
    return true;
}

// The stat files the first look of a window opened, kept for the second:
// (identifier, open file), in ascending order.
std::vector<std::pair<unsigned long long, int>> kept;

// Every process's stat file stays open across the window, so allow as many
// open files as the system lets this process have.
void raise_open_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The system calls themselves: glibc's <sys/pidfd.h> of this generation
// declares them without C linkage for C++.
int signal_pidfd(intptr_t pidfd, int signal_number) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signal_number, nullptr, 0u));
}

}  // namespace

long long system_monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void system_sleep_ms(long long milliseconds) {
    struct timespec rest;
    rest.tv_sec = static_cast<time_t>(milliseconds / 1000);
    rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

long system_cpu_ticks_per_second() { return sysconf(_SC_CLK_TCK); }

bool system_look_at_processes(bool whole, std::vector<process_look> *looks, std::string *why) {
    std::vector<unsigned long long> pids;
    if (!list_pids(&pids)) {
        *why = strerror(errno);
        return false;
    }
    looks->clear();
    looks->reserve(pids.size());
    if (!whole) {
        raise_open_file_limit();
        for (const auto &[pid, fd] : kept) close(fd);
        kept.clear();
        for (unsigned long long pid : pids) {
            int fd = openat(proc_directory(), proc_path(pid, "stat").text, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            proc_stat stat;
            if (!read_stat_file(fd, &stat, stat_fields::cpu_sample)) {
                close(fd);
                continue;
            }
            process_look look;
            look.pid = pid;
            look.start_time = stat.starttime;
            look.cpu_ticks = stat.utime + stat.stime;
            look.seen_ns = system_monotonic_ns();
            looks->push_back(look);
            kept.emplace_back(pid, fd);
        }
        return true;
    }
    auto earlier = kept.begin();
    for (unsigned long long pid : pids) {
        while (earlier != kept.end() && earlier->first < pid) ++earlier;
        proc_stat stat;
        // A file kept open fails to read once its process has gone, even
        // when a new process has taken the identifier since: look that one
        // up afresh.
        bool looked = earlier != kept.end() && earlier->first == pid && read_stat_file(earlier->second, &stat);
        long long seen_ns = system_monotonic_ns();
        if (!looked) looked = read_stat(proc_path(pid, "stat"), &stat);
        process_look look;
        if (!looked || !look_whole(pid, stat, &look)) continue;
        look.seen_ns = seen_ns;
        looks->push_back(look);
    }
    for (const auto &[pid, fd] : kept) close(fd);
    kept.clear();
    return true;
}

bool system_in_another_server_directory(const process_look &look) {
    proc_stat line;
    unsigned long long task;
    if (!read_stat(proc_path(look.pid, "stat"), &line) || !live_task(look.pid, line, &task)) return false;
    std::string cwd = proc_path(look.pid, "cwd", task).absolute();
    struct stat directory, there;
    if (stat(cwd.c_str(), &directory) != 0 || same_file(directory, server().directory)) return false;
    std::string there_path = cwd + "/" + server_name;
    if (stat(there_path.c_str(), &there) != 0) return false;
    if (look.use == server_file_use::same_file) return server().present && same_file(there, server().file);
    // Replaced here: the file it runs may still be there under that name (a
    // hard link), or that name may lead to where it ran from (a symbolic link).
    struct stat running;
    if (stat(proc_path(look.pid, "exe", task).absolute().c_str(), &running) == 0 && same_file(there, running))
        return true;
    char resolved[PATH_MAX];
    return realpath(there_path.c_str(), resolved) != nullptr && look.full_path == resolved;
}

bool system_look_at(unsigned long long pid, process_look *look) {
    proc_stat stat;
    if (!read_stat(proc_path(pid, "stat"), &stat) || !look_whole(pid, stat, look)) return false;
    look->seen_ns = system_monotonic_ns();
    return true;
}

hold_result system_hold(unsigned long long pid, held_process *held, std::string *why) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
    if (pidfd < 0) {
        if (errno == ESRCH) return hold_result::not_running;
        *why = strerror(errno);
        return hold_result::failed;
    }
    held->pid = pid;
    held->handle = pidfd;
    return hold_result::held;
}

void system_release(held_process *held) {
    if (held->handle >= 0) close(static_cast<int>(held->handle));
    held->handle = -1;
}

bool system_look_at_held(const held_process &held, process_look *look) { return system_look_at(held.pid, look); }

// The pidfd reads as ready once every thread of the process has ended,
// zombie or reaped.
bool system_ended_within(const held_process &held, long long milliseconds) {
    long long deadline = system_monotonic_ns() + milliseconds * 1000000LL;
    for (;;) {
        struct pollfd watch = {static_cast<int>(held.handle), POLLIN, 0};
        long long left_ms = (deadline - system_monotonic_ns() + 999999) / 1000000;
        if (left_ms < 0) left_ms = 0;
        int ready = poll(&watch, 1, static_cast<int>(std::min(left_ms, static_cast<long long>(INT_MAX))));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (ready == 0 && left_ms == 0) return false;
    }
}

ask_result system_ask_to_stop(const held_process &held, long long, std::string *why) {
    if (signal_pidfd(held.handle, SIGTERM) == 0) return ask_result::asked;
    if (errno == ESRCH) return ask_result::gone;
    *why = strerror(errno);
    return ask_result::failed;
}

bool system_force_stop(const held_process &held, std::string *why) {
    if (signal_pidfd(held.handle, SIGKILL) == 0 || errno == ESRCH) return true;
    *why = strerror(errno);
    return false;
}

// 0 would signal our own process group, and 1 is the system's init.
bool system_reserved_pid(unsigned long long pid) {
    return pid == 0 || pid == 1 || pid == static_cast<unsigned long long>(getpid());
}

void system_prepare_output() {}
