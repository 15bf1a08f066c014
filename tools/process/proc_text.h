// Reading the text the Linux /proc file system gives for a process: its
// stat line, its arguments, its executable's link, the "#!" line of the file
// it runs. Nothing here touches a file, the clock or any global state; every
// function accepts any input bytes.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// The fields of /proc/PID/stat that the process tool uses.
struct proc_stat {
    long long pid = 0;
    std::string comm;              // the task name, at most 15 bytes for a user process
    char state = '?';              // 'R', 'S', 'D', 'Z' (zombie), 'X' (dead), ...
    long long ppid = 0;
    long long session = 0;
    long long tty_nr = 0;          // 0: no controlling terminal
    unsigned long long utime = 0;  // clock ticks in user mode, all threads
    unsigned long long stime = 0;  // clock ticks in kernel mode, all threads
    long long nice = 0;            // -20..19
    unsigned long long starttime = 0;  // clock ticks after boot
    long long rss = 0;                 // resident pages
    unsigned long long policy = 0;     // 0 SCHED_OTHER, 1 SCHED_FIFO, 2 SCHED_RR, ...
};

// How much of a stat line to read: the fields a CPU sample needs (up to
// starttime, the 22nd), or every field of proc_stat (up to the policy).
enum class stat_fields { cpu_sample, listing };

// Parses the content of /proc/PID/stat: "PID (comm) state ppid ...". The
// name runs from the first '(' to the last ')', so a name holding spaces or
// parentheses is read whole. Returns true and fills `out` when the text
// holds at least the fields up to rss (the 24th) as numbers; the scheduling
// policy (41st) is read when present and is 0 otherwise. With
// stat_fields::cpu_sample the fields up to starttime are enough and nothing
// after it is read: rss is left as it was and the policy is 0. Returns
// false for anything else, leaving `out` in an unspecified state.
bool parse_proc_stat(const char *text, size_t length, proc_stat *out, stat_fields fields = stat_fields::listing);

// The first argument (argv[0]) in the content of /proc/PID/cmdline, where
// arguments are ended by zero bytes: the bytes up to the first zero byte or
// the end. "" for an empty text (a kernel thread).
std::string first_argument(const char *text, size_t length);

// The executable's path from the target of /proc/PID/exe: a trailing
// " (deleted)" (the file was removed or replaced since) is dropped.
std::string executable_path(const std::string &exe_link);

// The image name shown for a process: the file name (the part after the last
// '/') of its executable, from `exe_link`, the target of /proc/PID/exe. When
// that cannot be read ("": a kernel thread, another user's process), `comm`,
// the task name, which the kernel cuts at 15 bytes: a 15-byte `comm` is
// widened to the file name of `argv0`, the first argument, when that is
// longer and begins with `comm`. The bytes are given as they are ("" for
// none): process.cpp makes every name one token of the table.
std::string image_name(const std::string &comm, const std::string &exe_link, const std::string &argv0);

// The first `most` arguments in the content of /proc/PID/cmdline, where
// each argument is ended by a zero byte (a missing last one is allowed).
std::vector<std::string> split_arguments(const char *text, size_t length, size_t most);

// The first line of a script run through "#!": the interpreter's path and
// the one optional argument after it, as the kernel reads them.
struct script_line {
    std::string interpreter;
    std::string argument;  // "" when there is none
};

// Reads the "#!" line at the start of a file's first bytes. False when the
// text does not begin with "#!" or names no interpreter.
bool parse_script_line(const char *text, size_t length, script_line *out);

// Where the script stands among `argv`, the arguments of a process that may
// run the script whose first line is `line`: 1 or 2 when the process was
// started the way the kernel starts such a script ("interpreter [argument]
// script ...") or the way "#!/usr/bin/env NAME" goes on ("NAME script ..."),
// 0 when not.
size_t script_argument(const std::vector<std::string> &argv, const script_line &line);

// The Windows priority class closest to a nice value and scheduling policy:
// "Realtime" for SCHED_FIFO and SCHED_RR, else "High" (nice -10 and below),
// "AboveNormal" (-9..-1), "Normal" (0), "BelowNormal" (1..14), "Low" (15..).
const char *priority_class(long long nice, unsigned long long policy);
