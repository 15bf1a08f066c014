// What srvwarden writes to its console, as the end-to-end tests expect it:
// the raw terminal bytes ("\r\n" line ends, stamps masked to "[stamp]"), and
// the helpers that bring a run's terminal text into that form. The Wine tests
// read a screen instead; on_screen() turns these texts into what it shows.
#pragma once

#include <sys/types.h>

#include <string>

// The start-up banner for a CPU limit and a check interval.
std::string banner_with(const std::string &limit, const std::string &interval);

// The refusal of a parameter: `setting` is "CPU limit" or "check interval",
// `shown` the parameter as quoted; the usage follows.
std::string refusal(const std::string &setting, const std::string &shown);

// The first line of every cycle.
inline const std::string checking = "[stamp] Checking Windows processes.\r\n";

// The last line of a cycle with an interval of `seconds`.
std::string sleeping(const std::string &seconds);

// Whole cycles with an interval of `seconds`: no server found and one
// started; a server within the limit at `cpu`; one over it, killed and
// started again.
std::string missing_cycle(const std::string &seconds);
std::string healthy_cycle(const std::string &cpu, const std::string &seconds);
std::string runaway_cycle(const std::string &cpu, const std::string &seconds);
// A server over the limit that the kill command did not end: no restart.
std::string left_running_cycle(const std::string &cpu, const std::string &seconds);

// The first cycle when no interpreter ever writes the list: the program ends.
inline const std::string first_cycle_without_a_list =
    "[stamp] Checking Windows processes.\r\nThere was an error opening the process list file.";

// The refusal of a second watchdog in a directory already watched.
inline const std::string directory_taken =
    "Another srvwarden already watches this directory (it holds srvwarden.lock).\r\n";

// The terminal text with its stamps masked and every "(N % CPU)" figure
// shown as "(N % CPU)": both vary from run to run.
std::string masked(const std::string &terminal);

// How often `part` occurs in `text`.
size_t count_of(const std::string &text, const std::string &part);

// What a terminal shows for `text`: "\n" line ends and no trailing spaces.
std::string on_screen(const std::string &text);

// A process list as process.exe writes it: its header, an "init" row,
// `server_row` and a "bash" row.
std::string list_with(const std::string &server_row);

// Writes an interpreter stand-in at `path` with `mode`: a shell script that
// gets the command line as $1, logs it to commands.log and then runs `body`.
void write_interpreter(const std::string &path, const std::string &body, mode_t mode = 0755);
