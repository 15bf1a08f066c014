// What a system gives process.exe: a look at every process with the facts
// that decide which one is this directory's server, a process held by its
// identifier, asked to stop, and forced. process_linux.cpp and
// process_win32.cpp provide it; CMake picks one. Everything that turns these
// facts into rows, identities and messages is process.cpp's, once.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// How a process stands to the file ./map-server.exe, the current
// directory's, as it is now.
enum class server_file_use {
    none,      // it runs another file, or none that can be told
    same_file, // it runs that file (any path to it), or that file as a '#!' script
    replaced,  // it runs the file that stood at that path when it started, replaced or removed since
};

// What a system can tell of the file a process runs: that it is the file
// now at ./map-server.exe, that it is another one, or nothing (no right to
// open it, or no way to find it).
enum class file_fact { yes, no, unknown };

// How a process stands to ./map-server.exe, from what its system can tell:
// whether the file it runs is that file, and whether the path it was started
// from is exactly that path (as the system compares paths). A process
// started from that path that runs another file, or a file that cannot be
// told, ran what stood there when it started: the file has been replaced
// since (on Windows, renamed away while it runs, a new build put in its
// place). The same rule on every system; process.cpp holds it.
server_file_use server_file_use_of(file_fact runs_server_file, bool started_at_server_path);

// One process at one look.
struct process_look {
    unsigned long long pid = 0;
    unsigned long long parent = 0;
    // When it started, in the system's own unit: tells a process from a later
    // one under the same identifier, and a parent from a child.
    unsigned long long start_time = 0;
    unsigned long long cpu_ticks = 0;  // user and kernel time of all its threads, in system_cpu_ticks_per_second
    unsigned long long age_ns = 0;     // how long it had run at the look
    long long seen_ns = 0;             // system_monotonic_ns() when its times were read

    // Only in a whole look:
    unsigned long long memory_kib = 0;
    const char *priority = "Normal";  // "Realtime", "High", "AboveNormal", "Normal", "BelowNormal" or "Low"
    std::string image_name;           // as the system names it: any bytes, "" when unknown
    bool named_like_server = false;   // its image name, or the name it ran under, is "map-server.exe"
    server_file_use use = server_file_use::none;
    std::string full_path;  // its executable's full path, read for those named like the server or
                            // using its file; "" when unreadable
};

// The monotonic clock, in nanoseconds.
long long system_monotonic_ns();

// Sleeps `milliseconds`.
void system_sleep_ms(long long milliseconds);

// The unit of process_look::cpu_ticks.
long system_cpu_ticks_per_second();

// Looks at every running process, in ascending order of identifiers. A
// process whose first thread has ended while others run on is running;
// only one with no live thread is left out. `whole` false: the identifier,
// parent, start, times and age only, the cheap first look of a sampling
// window; true: everything. Each call may keep what it opened for the next.
// False when the table cannot be read, with `why` said in a few words.
bool system_look_at_processes(bool whole, std::vector<process_look> *looks, std::string *why);

// Whether a process that uses the server's file (`look`, from a whole look)
// runs in another server directory: its working directory is a different
// directory from ours, whose own map-server.exe is the file the process runs
// (or was, for a replaced one). False when that cannot be read. Asked only of
// the few processes that use the server's file.
bool system_in_another_server_directory(const process_look &look);

// Takes a whole look at process `pid`, unheld. False when it is not running
// or cannot be looked at.
bool system_look_at(unsigned long long pid, process_look *look);

// A process held by its identifier: whatever the identifier comes to name
// later, a hold names the process it was taken on.
struct held_process {
    unsigned long long pid = 0;
    intptr_t handle = -1;  // the system's own: a pidfd, a process handle
};

enum class hold_result { held, not_running, failed };

// Takes hold of process `pid` with the rights to look at, signal and end
// it. On `failed`, `why` says what the system said.
hold_result system_hold(unsigned long long pid, held_process *held, std::string *why);

// Lets go of a hold.
void system_release(held_process *held);

// A whole look at the held process. False when it has ended meanwhile.
bool system_look_at_held(const held_process &held, process_look *look);

// Waits up to `milliseconds` for the held process to end (every thread of
// it). True once it has.
bool system_ended_within(const held_process &held, long long milliseconds);

enum class ask_result {
    asked,       // the request is on its way
    cannot_ask,  // the process cannot be asked this way; `why` says why, as a clause or ""
    gone,        // it ended before it could be asked
    failed,      // the system refused; `why` says what it said
};

// Asks the held process to stop, as this system asks (system_stop_request).
ask_result system_ask_to_stop(const held_process &held, long long grace_ms, std::string *why);

// Forces the held process to end. False with `why` when the system refused.
bool system_force_stop(const held_process &held, std::string *why);

// The words of the -k messages: the request ("SIGTERM", "Ctrl-C"), the
// force ("SIGKILL", "TerminateProcess") and how a forced process ended
// ("killed", "ended").
extern const char system_stop_request[];
extern const char system_force[];
extern const char system_forced_verb[];

// Identifiers -k never ends besides its own: the system's own processes.
bool system_reserved_pid(unsigned long long pid);

// The largest identifier the system gives.
extern const unsigned long long system_max_pid;

// Prepares standard output to take the table's bytes as they are.
void system_prepare_output();
