// What process.exe means on every system: which process is this directory's
// server, the name each row shows, the order of the rows, the usage over a
// sampling window and -k's refusals. process.cpp holds these beside the
// program's main; the system gives the facts (process_system.h).
#pragma once

#include <string>
#include <vector>

#include "process_system.h"

// The image name srvwarden looks for, and the file it must be.
extern const char server_image_name[];  // "map-server.exe"

// The table's first line.
extern const char table_header[];  // "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n"

// The sampling window's bounds and default, in milliseconds. The shortest is
// ten of Windows' clock ticks (15.625 ms each) rounded up: CPU time grows a
// tick at a time, so a reading is off by up to one tick, and over 160 ms one
// tick is under a tenth of a core on both systems (Linux counts 10 ms ticks).
extern const long long shortest_window_ms;  // 160
extern const long long longest_window_ms;   // 60000
extern const long long default_window_ms;   // 1000

// What a process is to the server of the current directory.
enum class server_identity {
    unrelated,     // its image name is not the server's: listed under its own name
    this_server,   // it uses ./map-server.exe and belongs to no other server directory
    server_child,  // so, but its parent is itself an instance of this directory's server
    other_server,  // named like the server, or using its file from another server directory
};

// The facts about one process that decide its identity.
struct identity_facts {
    bool named_like_server = false;  // its image name, or the name it ran under, is "map-server.exe"
    bool uses_server_file = false;   // it runs ./map-server.exe, or ran it before it was replaced
    bool in_another_server_directory = false;  // its working directory is another server directory of that file
    bool parent_is_server = false;   // its parent is an instance of this directory's server, started before it
};

// The identity that the facts give.
server_identity identify(const identity_facts &facts);

// The identity of every process of one look (ascending identifiers), with
// `elsewhere[i]` telling whether looks[i] runs in another server directory:
// the parent rule is applied across the list.
std::vector<server_identity> identify_all(const std::vector<process_look> &looks, const std::vector<bool> &elsewhere);

// A name as one token of the table: every space, control character and DEL
// becomes '_', and an empty name "_".
std::string as_token(std::string name);

// The name a row shows, always one token: `image_name` for an unrelated
// process; exactly "map-server.exe" for this directory's server;
// "map-server.exe(child)" for a child of it; for another process named like
// the server, its full executable path (never equal to "map-server.exe", as
// it holds a directory separator), or "map-server.exe(unverified)" when the
// path cannot be read.
std::string listed_name(server_identity identity, const std::string &image_name, const std::string &full_path);

// One row of the table, its columns ready as text except the usage.
struct table_row {
    std::string name;  // from listed_name
    unsigned long long pid = 0;
    std::string priority;  // "Normal", ...
    std::string cpu_time;  // "h:mm:ss"
    long long usage = 0;   // whole percent of one core
    unsigned long long memory_kib = 0;
    server_identity identity = server_identity::unrelated;
};

// The whole table: the header; then every instance of this directory's
// server, the busiest first (ties by identifier), so a runaway copy is never
// hidden behind an idle one; then every other row in the order given. Each
// column is ended by a space and each row by "\r\n".
std::string format_table(const std::vector<table_row> &rows);

// What -k says when it will not end process `pid` of identity `identity`:
// only this directory's server may be ended. "" for this_server; otherwise
// one line, to be given with the status `refused_status` and no signal sent.
std::string kill_refusal(unsigned long long pid, server_identity identity);

// -k's exit statuses: ended or not running; could not be ended; refused or bad usage.
extern const int ended_status;        // 0
extern const int not_ended_status;    // 1
extern const int refused_status;      // 2

// CPU time as "h:mm:ss" (hours unbounded), from ticks; the fraction of a
// second is dropped. A `ticks_per_second` of 0 or less reads as 100.
std::string format_cpu_time(unsigned long long ticks, long ticks_per_second);

// CPU usage in whole percent of one core, rounded to the nearest: `ticks` of
// CPU time spent over `elapsed_ns` nanoseconds of wall time. One thread busy
// all the time reads 100; several busy threads read more, without a cap
// (beyond 1000000000). 0 when `elapsed_ns` is 0. A `ticks_per_second` of 0
// or less reads as 100.
long long cpu_percent(unsigned long long ticks, unsigned long long elapsed_ns, long ticks_per_second);

// The usage of process `now` over the window since `then`, its look at the
// window's start, or nullptr when it was not seen then: the CPU time between
// the two looks, each timed by itself; for a process started within the
// window (or a new one under a reused identifier), its usage over its life.
long long usage_between(const process_look *then, const process_look &now, long ticks_per_second);

// Reads `text` as a decimal number from `low` to `high`: digits only, no
// sign, no spaces. Returns true and sets `value`, or false (`value` untouched).
bool parse_decimal(const std::string &text, long long low, long long high, long long *value);
