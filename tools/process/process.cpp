// process.exe: lists processes and ends this directory's server, the same on
// every system; the system's facts and signals come from process_system.h.
//
//   process.exe          writes the process table to standard output
//   process.exe -k PID   ends process PID when it is this directory's server
//
// The table: a header line, then every instance of this directory's server,
// the busiest first, then every other process in the order of the
// identifiers; each column ended by a space, each row by "\r\n":
//
//   Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n
//   map-server.exe 812 Normal 0:00:05 73 5120 \r\n
//
// The image name is the file name of the process's executable. CPU% is the
// CPU time a process took over a sampling window, in percent of one core:
// one thread spinning reads about 100, several read more.
//
// This directory's server is a process that runs the file ./map-server.exe
// (by any path: a link, another case on Windows; or that file as a "#!"
// script), or ran it from that path before it was replaced there (an
// upgrade in place), and that does not belong to another server directory:
// one whose working directory is a different directory whose own
// map-server.exe is that same file (or was) is that directory's server,
// listed under its full path. A process so found whose parent is an instance
// of the server, started before it, is the server's child,
// "map-server.exe(child)". Any other process named map-server.exe is listed
// under its full path, or as "map-server.exe(unverified)" when that cannot
// be read.
//
// -k ends a process only while it is this directory's server. It holds the
// process (a pidfd, a handle) from before that check to the end, so a
// process that takes over the identifier in between is never signalled. It
// asks first (SIGTERM; Ctrl-C at the server's console, when the server is
// alone there with its own children) and forces the end (SIGKILL,
// TerminateProcess) when the process has not ended within the grace period,
// or at once when it cannot be asked. It says what happened in one line on
// standard output and exits with
//   0  the process ended, or was not running
//   1  it could not be ended
//   2  refused (not this directory's server, a reserved identifier, not an
//      identifier at all) or bad usage
//
// Environment:
//   SRVWARDEN_SAMPLE_MS      the sampling window in milliseconds (160..60000, default 1000;
//                            process.h says why not shorter)
//   SRVWARDEN_KILL_GRACE_MS  how long -k waits after asking (0..60000, default 3000)
#include "process.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

const char server_image_name[] = "map-server.exe";
const char table_header[] = "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n";
const long long shortest_window_ms = 160;
const long long longest_window_ms = 60000;
const long long default_window_ms = 1000;
const int ended_status = 0;
const int not_ended_status = 1;
const int refused_status = 2;

server_file_use server_file_use_of(file_fact runs_server_file, bool started_at_server_path) {
    if (runs_server_file == file_fact::yes) return server_file_use::same_file;
    return started_at_server_path ? server_file_use::replaced : server_file_use::none;
}

server_identity identify(const identity_facts &facts) {
    if (facts.uses_server_file && facts.in_another_server_directory) return server_identity::other_server;
    if (facts.uses_server_file)
        return facts.parent_is_server ? server_identity::server_child : server_identity::this_server;
    return facts.named_like_server ? server_identity::other_server : server_identity::unrelated;
}

std::vector<server_identity> identify_all(const std::vector<process_look> &looks, const std::vector<bool> &elsewhere) {
    auto ours = [&](size_t i) { return looks[i].use != server_file_use::none && !elsewhere[i]; };
    std::vector<server_identity> identities;
    identities.reserve(looks.size());
    for (size_t i = 0; i < looks.size(); i++) {
        identity_facts facts;
        facts.named_like_server = looks[i].named_like_server;
        facts.uses_server_file = looks[i].use != server_file_use::none;
        facts.in_another_server_directory = elsewhere[i];
        if (ours(i)) {
            // A parent started after its child is a later process under a
            // reused identifier, no parent at all.
            auto parent = std::lower_bound(looks.begin(), looks.end(), looks[i].parent,
                                           [](const process_look &p, unsigned long long pid) { return p.pid < pid; });
            size_t at = static_cast<size_t>(parent - looks.begin());
            facts.parent_is_server = parent != looks.end() && parent->pid == looks[i].parent && at != i && ours(at) &&
                                     parent->start_time <= looks[i].start_time;
        }
        identities.push_back(identify(facts));
    }
    return identities;
}

std::string as_token(std::string name) {
    for (char &c : name) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f) c = '_';
    }
    return name.empty() ? "_" : name;
}

std::string listed_name(server_identity identity, const std::string &image_name, const std::string &full_path) {
    switch (identity) {
    case server_identity::this_server: return server_image_name;
    case server_identity::server_child: return std::string(server_image_name) + "(child)";
    case server_identity::other_server:
        // A path without a separator could read as the bare name.
        if (full_path.find('/') == std::string::npos && full_path.find('\\') == std::string::npos)
            return std::string(server_image_name) + "(unverified)";
        return as_token(full_path);
    case server_identity::unrelated: break;
    }
    return as_token(image_name);
}

std::string format_table(const std::vector<table_row> &rows) {
    std::vector<const table_row *> servers;
    for (const table_row &row : rows)
        if (row.identity == server_identity::this_server) servers.push_back(&row);
    std::stable_sort(servers.begin(), servers.end(), [](const table_row *a, const table_row *b) {
        return a->usage != b->usage ? a->usage > b->usage : a->pid < b->pid;
    });

    std::string table = table_header;
    table.reserve(rows.size() * 64 + sizeof table_header);
    auto append = [&table](const table_row &row) {
        table += row.name;
        table += ' ';
        table += std::to_string(row.pid);
        table += ' ';
        table += row.priority;
        table += ' ';
        table += row.cpu_time;
        table += ' ';
        table += std::to_string(row.usage);
        table += ' ';
        table += std::to_string(row.memory_kib);
        table += " \r\n";
    };
    for (const table_row *row : servers) append(*row);
    for (const table_row &row : rows)
        if (row.identity != server_identity::this_server) append(row);
    return table;
}

std::string kill_refusal(unsigned long long pid, server_identity identity) {
    std::string refusing = "Refusing to end process " + std::to_string(pid) + ": it is ";
    switch (identity) {
    case server_identity::this_server: return "";
    case server_identity::server_child:
        return refusing + "a child of this directory's " + server_image_name + ", not the server.\r\n";
    case server_identity::other_server:
    case server_identity::unrelated: break;
    }
    return refusing + "not this directory's " + server_image_name + ".\r\n";
}

std::string format_cpu_time(unsigned long long ticks, long ticks_per_second) {
    unsigned long long per_second = ticks_per_second > 0 ? static_cast<unsigned long long>(ticks_per_second) : 100;
    unsigned long long seconds = ticks / per_second;
    unsigned long long minutes = seconds / 60 % 60;
    char tail[8] = {':', static_cast<char>('0' + minutes / 10), static_cast<char>('0' + minutes % 10), ':',
                    static_cast<char>('0' + seconds % 60 / 10), static_cast<char>('0' + seconds % 10), '\0'};
    return std::to_string(seconds / 3600) + tail;
}

long long cpu_percent(unsigned long long ticks, unsigned long long elapsed_ns, long ticks_per_second) {
    if (elapsed_ns == 0) return 0;
    double per_second = ticks_per_second > 0 ? static_cast<double>(ticks_per_second) : 100.0;
    double percent = static_cast<double>(ticks) / per_second * 1e9 / static_cast<double>(elapsed_ns) * 100.0;
    if (percent >= 1e9) return 1000000000;
    return std::llround(percent);
}

long long usage_between(const process_look *then, const process_look &now, long ticks_per_second) {
    if (then != nullptr && then->start_time == now.start_time) {
        unsigned long long ticks = now.cpu_ticks >= then->cpu_ticks ? now.cpu_ticks - then->cpu_ticks : 0;
        long long elapsed = now.seen_ns > then->seen_ns ? now.seen_ns - then->seen_ns : 0;
        return cpu_percent(ticks, static_cast<unsigned long long>(elapsed), ticks_per_second);
    }
    return cpu_percent(now.cpu_ticks, now.age_ns, ticks_per_second);
}

bool parse_decimal(const std::string &text, long long low, long long high, long long *value) {
    if (text.empty()) return false;
    unsigned long long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (parsed > (9223372036854775807ull - digit) / 10) return false;
        parsed = parsed * 10 + digit;
    }
    long long number = static_cast<long long>(parsed);
    if (number < low || number > high) return false;
    *value = number;
    return true;
}

namespace {

void say(const std::string &text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    }
}

void complain(const std::string &message) {
    std::string line = "process.exe: " + message + "\n";
    if (fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
    }
    fflush(stderr);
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

// Whether a process using the server's file runs in another server
// directory: asked of those few only, never of every process.
std::vector<bool> where_they_run(const std::vector<process_look> &looks) {
    std::vector<bool> elsewhere(looks.size(), false);
    for (size_t i = 0; i < looks.size(); i++)
        if (looks[i].use != server_file_use::none) elsewhere[i] = system_in_another_server_directory(looks[i]);
    return elsewhere;
}

int list_processes() {
    long long window_ms = default_window_ms;
    if (!setting_ms("SRVWARDEN_SAMPLE_MS", shortest_window_ms, longest_window_ms, &window_ms)) return 2;
    long ticks_per_second = system_cpu_ticks_per_second();

    // Usage is the CPU time a process spends between two looks, one window
    // apart. A process that vanishes between the looks is left out.
    std::vector<process_look> before, after;
    std::string why;
    if (!system_look_at_processes(false, &before, &why)) {
        complain("cannot read the process table: " + why);
        return 1;
    }
    system_sleep_ms(window_ms);
    if (!system_look_at_processes(true, &after, &why)) {
        complain("cannot read the process table: " + why);
        return 1;
    }

    std::vector<server_identity> identities = identify_all(after, where_they_run(after));
    std::vector<table_row> rows;
    rows.reserve(after.size());
    auto earlier = before.begin();
    for (size_t i = 0; i < after.size(); i++) {
        const process_look &now = after[i];
        // Both looks are in ascending order.
        while (earlier != before.end() && earlier->pid < now.pid) ++earlier;
        bool seen = earlier != before.end() && earlier->pid == now.pid;
        table_row row;
        row.identity = identities[i];
        row.name = listed_name(row.identity, now.image_name, now.full_path);
        row.pid = now.pid;
        row.priority = now.priority;
        row.cpu_time = format_cpu_time(now.cpu_ticks, ticks_per_second);
        row.usage = usage_between(seen ? &*earlier : nullptr, now, ticks_per_second);
        row.memory_kib = now.memory_kib;
        rows.push_back(row);
    }
    say(format_table(rows));
    if (fflush(stdout) != 0) {
        complain(std::string("cannot write the table: ") + strerror(errno));
        return 1;
    }
    return 0;
}

// What process `look` is to this directory's server, now: the same rule as
// the listing's, with its parent looked at afresh.
server_identity identity_of(const process_look &look) {
    std::vector<process_look> looks = {look};
    std::vector<bool> elsewhere = {look.use != server_file_use::none && system_in_another_server_directory(look)};
    process_look parent;
    if (look.use != server_file_use::none && !elsewhere[0] && look.parent != 0 && look.parent != look.pid &&
        system_look_at(look.parent, &parent)) {
        looks.push_back(parent);
        elsewhere.push_back(parent.use != server_file_use::none && system_in_another_server_directory(parent));
        if (parent.pid < look.pid) {
            std::swap(looks[0], looks[1]);
            elsewhere = {elsewhere[1], elsewhere[0]};
        }
    }
    std::vector<server_identity> identities = identify_all(looks, elsewhere);
    return looks[0].pid == look.pid ? identities[0] : identities[1];
}

// How long -k waits for a forced process to be gone.
const long long after_force_ms = 5000;

int end_process(const std::string &text) {
    long long grace_ms = 3000;
    if (!setting_ms("SRVWARDEN_KILL_GRACE_MS", 0, 60000, &grace_ms)) return refused_status;

    long long number;
    if (!parse_decimal(text, 0, static_cast<long long>(system_max_pid), &number)) {
        say("'" + text + "' is not a process identifier.\r\n");
        return refused_status;
    }
    unsigned long long pid = static_cast<unsigned long long>(number);
    std::string name = "Process " + std::to_string(pid);
    if (system_reserved_pid(pid)) {
        say("Refusing to end process " + std::to_string(pid) + ".\r\n");
        return refused_status;
    }
    held_process held;
    std::string why;
    hold_result hold = system_hold(pid, &held, &why);
    if (hold == hold_result::not_running) {
        say(name + " is not running.\r\n");
        return ended_status;
    }
    process_look look;
    if (hold == hold_result::failed) {
        // Without the right to end it (another user's process, most often),
        // say first whether it is ours at all.
        std::string refusal = system_look_at(pid, &look) ? kill_refusal(pid, identity_of(look)) : "";
        if (!refusal.empty()) {
            say(refusal);
            return refused_status;
        }
        say(name + " could not be ended: " + why + ".\r\n");
        return not_ended_status;
    }
    bool looked = system_look_at_held(held, &look);
    server_identity identity = looked ? identity_of(look) : server_identity::unrelated;
    // Still running after the check: what was looked at was this process.
    if (!looked || system_ended_within(held, 0)) {
        system_release(&held);
        say(name + " is not running.\r\n");
        return ended_status;
    }
    std::string refusal = kill_refusal(pid, identity);
    if (!refusal.empty()) {
        system_release(&held);
        say(refusal);
        return refused_status;
    }

    std::string outcome;
    int status = ended_status;
    // Asking may itself wait for the process, within the grace period.
    long long asked_at = system_monotonic_ns();
    ask_result asked = system_ask_to_stop(held, grace_ms, &why);
    long long grace_left = grace_ms - (system_monotonic_ns() - asked_at) / 1000000;
    if (asked == ask_result::gone) {
        outcome = name + " is not running.\r\n";
    } else if (asked == ask_result::failed) {
        outcome = name + " could not be ended: " + why + ".\r\n";
        status = not_ended_status;
    } else if (asked == ask_result::asked && system_ended_within(held, std::max(grace_left, 0LL))) {
        outcome = name + " ended after " + system_stop_request + ".\r\n";
    } else {
        std::string force_why;
        if (!system_force_stop(held, &force_why) && !system_ended_within(held, 0)) {
            outcome = name + " could not be ended: " + force_why + ".\r\n";
            status = not_ended_status;
        } else if (!system_ended_within(held, after_force_ms)) {
            outcome = name + " could not be ended: it is still running " + std::to_string(after_force_ms) +
                      " ms after " + system_force + ".\r\n";
            status = not_ended_status;
        } else if (asked == ask_result::asked) {
            outcome = name + " did not end within " + std::to_string(grace_ms) + " ms of " + system_stop_request +
                      " and was " + system_forced_verb + " with " + system_force + ".\r\n";
        } else {
            outcome = name + " could not be sent " + system_stop_request + why + " and was " + system_forced_verb +
                      " at once with " + system_force + ".\r\n";
        }
    }
    system_release(&held);
    say(outcome);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    system_prepare_output();
    if (argc == 1) return list_processes();
    if (argc == 3 && strcmp(argv[1], "-k") == 0) {
        int status = end_process(argv[2]);
        fflush(stdout);
        return status;
    }
    complain("usage: process.exe [-k PID]");
    return refused_status;
}
