// A system for process.cpp's rules in the unit tests and the fuzz target:
// nothing runs, nothing is looked at, nothing is held. process.cpp is built
// beside it with its main renamed process_tool_main.
#include "process_system.h"

const char system_stop_request[] = "SIGTERM";
const char system_force[] = "SIGKILL";
const char system_forced_verb[] = "killed";
const unsigned long long system_max_pid = 2147483647;

long long system_monotonic_ns() { return 0; }
void system_sleep_ms(long long) {}
long system_cpu_ticks_per_second() { return 100; }
bool system_look_at_processes(bool, std::vector<process_look> *looks, std::string *) {
    looks->clear();
    return true;
}
bool system_in_another_server_directory(const process_look &) { return false; }
bool system_look_at(unsigned long long, process_look *) { return false; }
hold_result system_hold(unsigned long long, held_process *, std::string *) { return hold_result::not_running; }
void system_release(held_process *) {}
bool system_look_at_held(const held_process &, process_look *) { return false; }
bool system_ended_within(const held_process &, long long) { return true; }
ask_result system_ask_to_stop(const held_process &, long long, std::string *) { return ask_result::gone; }
bool system_force_stop(const held_process &, std::string *) { return true; }
bool system_reserved_pid(unsigned long long pid) { return pid == 0; }
void system_prepare_output() {}
