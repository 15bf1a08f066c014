/*
 * Builds the exact console texts the watchdog is expected to print and prepares the captured
 * terminal text to be compared with them. Each cycle text starts with the shared `checking` line,
 * adds its outcome lines and ends with sleeping(seconds). masked() first masks the stamps and then
 * the CPU figures, and on_screen() turns raw terminal bytes into screen text. list_with() and
 * write_interpreter() build the inputs that a run reads.
 */
#include "watchdog_output.h"

#include <sys/stat.h>

#include <regex>

#include "pty_run.h"

std::string banner_with(const std::string &limit, const std::string &interval) {
    return "Orvane map-server.exe auto-restart tool by Tolvek\r\n"
           "-------------------------------------------------\r\n\r\n"
           "- Using a CPU limit of " + limit + " %.\r\n"
           "CPU limit may be overridden with first command line parameter.\r\n"
           "(ex. \"srvwarden 50\" for 50% CPU limit)\r\n"
           "\r\n- map-server.exe's status will be checked every " + interval + " seconds\r\n"
           "Status checking interval may be overridden with second command line parameter.\r\n"
           "(ex. \"srvwarden 50 30\" for 50% CPU limit & 30 second check)\r\n\r\n";
}

std::string refusal(const std::string &setting, const std::string &shown) {
    return "The " + setting + " \"" + shown + "\" was refused: give a whole number from 0 to 2147483647.\r\n"
           "Usage: srvwarden [cpu_limit [check_interval]]\r\n"
           "(cpu_limit in percent, 40 by default; check_interval in seconds, 40 by default)\r\n";
}

std::string sleeping(const std::string &seconds) { return "[stamp] Sleeping for " + seconds + " seconds.\r\n"; }

std::string missing_cycle(const std::string &seconds) {
    return checking + "[stamp] map-server.exe does not appear to be running! \r\n[stamp] ... restarting\r\n" +
           sleeping(seconds);
}

std::string healthy_cycle(const std::string &cpu, const std::string &seconds) {
    return checking + "[stamp] map-server.exe status is OK (" + cpu + " % CPU)\r\n" + sleeping(seconds);
}

std::string runaway_cycle(const std::string &cpu, const std::string &seconds) {
    return checking + "[stamp] map-server.exe has exceeded the allowed CPU usage (" + cpu +
           " % CPU)\r\n[stamp] ... terminating\r\n[stamp] ... restarting\r\n" + sleeping(seconds);
}

std::string left_running_cycle(const std::string &cpu, const std::string &seconds) {
    return checking + "[stamp] map-server.exe has exceeded the allowed CPU usage (" + cpu +
           " % CPU)\r\n[stamp] ... terminating\r\n"
           "[stamp] ... map-server.exe could not be ended; it is left running\r\n" +
           sleeping(seconds);
}

std::string masked(const std::string &terminal) {
    // Compiled once. It matches only digits in parentheses followed by " % CPU)", so "(7 % CPU)"
    // becomes "(N % CPU)" but "(7.5 % CPU)" is left as it is.
    static const std::regex usage(R"(\(\d+ % CPU\))");
    return std::regex_replace(mask_stamps(terminal), usage, "(N % CPU)");
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t found = 0;
    // The search restarts one past each hit, so overlapping hits count: count_of("aaa", "aa") is
    // 2. An empty `part` counts every position, which is text.size() + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
    return found;
}

std::string on_screen(const std::string &text) {
    std::string shown;
    for (char c : text) {
        // Carriage returns are dropped outright, so "\r\n" line ends become "\n".
        if (c == '\r') continue;
        if (c == '\n')
            while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        shown += c;
    }
    return shown;
}

std::string list_with(const std::string &server_row) {
    return "Image Name PID Priority CPU-Time CPU% Mem(KiB)\r\n"
           "init 1 Normal 0:00:03 0 1200 \r\n" +
           server_row + "bash 77 Normal 0:00:00 0 3000 \r\n";
}

void write_interpreter(const std::string &path, const std::string &body, mode_t mode) {
    // The script appends its first argument as one line to commands.log in its working directory,
    // and then runs `body`.
    write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> commands.log\n" + body + "\n");
    // The mode is applied after writing, so a mode without execute bits leaves a script that
    // cannot be run.
    chmod(path.c_str(), mode);
}
