// Starting, watching and stopping the processes a test runs. The tests make
// themselves the reaper of orphans (Linux's child subreaper), so that a
// server launched through a double fork becomes their child: they can reap
// it, and nothing is left behind for an init that might never reap.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "proc_text.h"

// Makes this process the reaper of orphaned descendants.
void become_subreaper();

// Starts `argv` (argv[0] a path) in `directory` with standard input and
// output from and to /dev/null, at `nice_value`, and as user and group
// `user` unless it is 0 (which needs root). Returns its identifier.
pid_t start_program(const std::vector<std::string> &argv, const std::string &directory, int nice_value = 0,
                    uid_t user = 0);

// Forks a child that runs `body` and then exits with status 0. Returns its identifier.
pid_t start_child(const std::function<void()> &body);

// Kills every child of this process with SIGKILL and reaps it, along with
// every zombie child. Returns once none is left or after 5 seconds.
void stop_all_children();

// Reads /proc/PID/stat; false when the process is gone.
bool stat_of(pid_t pid, proc_stat *stat);

// True while `pid` exists and is not a zombie: some thread of it runs.
bool is_running(pid_t pid);

// The running processes whose executable lies in `directory`.
std::vector<pid_t> processes_running_from(const std::string &directory);

// Polls `condition` every 10 ms until it holds (true) or `timeout_ms` passes (false).
bool wait_until(const std::function<bool()> &condition, int timeout_ms);

// Writes `content` to `path` and makes it executable.
void write_executable(const std::string &path, const std::string &content);

// Copies the file `from` to `to`, keeping it executable.
void copy_program(const std::string &from, const std::string &to);

// Makes the next process created in this PID namespace get `pid`, when it is
// free (through /proc/sys/kernel/ns_last_pid; needs root in a private
// namespace, where nothing else creates processes). False when refused.
bool place_next_pid(pid_t pid);

// The server the test binary plays when started as map-server.exe with a
// configuration file: it reads "name: value" lines like the demonstration
// server (cpu_percent, start_log) and also
//   task_name: NAME       renames its task (as prctl/setproctitle do)
//   child_after_ms: N     forks a child that burns a whole core, N ms after start
//   chdir: DIRECTORY      changes directory once started
//   port: N               holds TCP port N on 127.0.0.1 from its start, and
//                         ends with status 3 when another process holds it
//   end_main_thread: 1    ends its first thread, leaving another to run on
// It logs "pid N started at ..." to the start log, and ends on SIGTERM.
int play_server(int argc, char **argv);
