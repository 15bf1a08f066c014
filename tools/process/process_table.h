// What process.exe means on both systems: the table it writes, which process
// is this directory's server, and what -k agrees to end. process_linux.cpp
// and process_win32.cpp gather the facts from their system; the rules that
// turn facts into rows and refusals live here, once. Pure: no I/O.
#pragma once

#include <string>
#include <vector>

// The image name srvwarden looks for, and the file it must be.
extern const char server_image_name[];  // "map-server.exe"

// The table's first line.
extern const char table_header[];  // "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n"

// What a process is to the server of the current directory.
enum class server_identity {
    unrelated,     // its image name is not the server's: listed under its own name
    this_server,   // its executable is the same file as ./map-server.exe
    server_child,  // the same file, but its parent is itself an instance of this directory's server
    other_server,  // named like the server, but not that file (another directory, another program,
                   // a look-alike, or a file that cannot be checked)
};

// The facts about one process that decide its identity. Each system fills
// them from what it can read; `same_file` is the system's own comparison of
// the executable (or the script a '#!' line runs) with ./map-server.exe.
struct identity_facts {
    bool named_like_server = false;  // its image name, or the name it ran under, is "map-server.exe"
    bool same_file = false;          // its executable is ./map-server.exe
    bool parent_is_server = false;   // its parent is an instance of this directory's server
};

// The identity that the facts give.
server_identity identify(const identity_facts &facts);

// The name a row shows, always one token: `image_name` for an unrelated
// process (spaces and control characters made '_'); exactly "map-server.exe"
// for this directory's server; "map-server.exe(child)" for a child of it; for
// another process named like the server, its full executable path with
// spaces and control characters made '_' (never equal to "map-server.exe", as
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

// What -k says and returns when it will not end process `pid` of identity
// `identity`: only this directory's server may be ended. "" for
// this_server; otherwise one line for standard output, for example
// "Refusing to end process 812: it is not this directory's map-server.exe.\r\n",
// to be given with the status `refused_status` and no signal sent.
std::string kill_refusal(unsigned long long pid, server_identity identity);
extern const int refused_status;  // 2
