/*
 * Implements the platform layer for tests on top of the shared fake_state: each call records what
 * it was asked into fake and answers from fake's settings, so a test sets fake up, runs the
 * watchdog code, then inspects the records. A command whose line redirects into process.txt or
 * terminate.txt marks that file present and bumps its write count, which the identities below
 * report. platform_exit longjmps to fake_exit_jump, so setjmp must have set it first. The list is
 * served from an in-memory copy taken at open and read by position.
 */
#include "fake_platform.h"

#include <string.h>

#include <algorithm>

fake_state fake;
jmp_buf fake_exit_jump;

void fake_reset() { fake = fake_state(); }

int platform_console_put(char c) {
    if (fake.console_missing) return -1;
    // A count of -1 never fails; with 2, two puts succeed and every later one fails.
    if (fake.console_fail_after == 0) return -1;
    if (fake.console_fail_after > 0) fake.console_fail_after--;
    fake.console.push_back(c);
    return 0;
}

const char *platform_environment_entry(int index) {
    if (index < 0 || index >= static_cast<int>(fake.environment.size())) return nullptr;
    return fake.environment[static_cast<size_t>(index)].c_str();
}

const char *platform_default_interpreter() { return fake.default_interpreter; }

int platform_file_exists(const char *path) {
    return std::find(fake.existing_files.begin(), fake.existing_files.end(), path) != fake.existing_files.end();
}

int platform_run_program(const char *program, const char *command_line) {
    fake.commands.push_back({program, command_line, fake.console.size()});
    int status = fake.command_status(command_line);
    // A status of -1 is an interpreter that never started, so it writes no file.
    if (status != -1 && fake.list_command_writes && strstr(command_line, "> process.txt") != nullptr) {
        fake.list_present = true;
        fake.list_writes++;
    }
    if (status != -1 && fake.kill_command_writes && strstr(command_line, "> terminate.txt") != nullptr) {
        fake.report_present = true;
        fake.report_writes++;
    }
    return status;
}

int platform_remove_file(const char *name) {
    // The command count lets a test tell a removal before a command from one after it.
    fake.removed.emplace_back(name, fake.commands.size());
    if (strcmp(name, "terminate.txt") == 0) {
        if (fake.report_removable) fake.report_present = false;
        // Removal succeeds only when the file is gone afterwards; any other name counts as
        // removed.
        return fake.report_present ? -1 : 0;
    }
    if (strcmp(name, "process.txt") != 0) return 0;
    if (fake.list_removable) fake.list_present = false;
    return fake.list_present ? -1 : 0;
}

// The list file's identity changes with every write of it.
static int list_identity_now(platform_identity *identity) {
    if (!fake.identity_available) return -1;
    *identity = {1, 7, 100, fake.list_writes, fake.list_writes};
    return 0;
}

int platform_file_identity(const char *name, platform_identity *identity) {
    if (strcmp(name, "terminate.txt") == 0 && fake.report_present && fake.identity_available) {
        *identity = {1, 8, 40, fake.report_writes, fake.report_writes};
        return 0;
    }
    if (strcmp(name, "process.txt") != 0 || !fake.list_present) return -1;
    return list_identity_now(identity);
}

int platform_list_identity(platform_identity *identity) {
    if (!fake.list_open) return -1;
    return list_identity_now(identity);
}

platform_lock_result platform_lock_file(const char *name) {
    fake.locks.push_back(name);
    return fake.lock_result;
}

void platform_exit(int status) {
    fake.exited = true;
    fake.exit_status = status;
    longjmp(fake_exit_jump, 1);
}

// The list served by the current open, and the read position in it.
static std::string served;
static int64_t position = 0;

int platform_list_open(const char *name) {
    fake.opens++;
    if (strcmp(name, "process.txt") != 0 || !fake.list_present || fake.fail == FAIL_OPEN) return -1;
    served.clear();
    if (!fake.lists.empty()) {
        // With three lists, the fifth open still serves the third.
        size_t index = std::min(static_cast<size_t>(fake.lists_served), fake.lists.size() - 1);
        served = fake.lists[index];
    }
    fake.lists_served++;
    position = 0;
    fake.list_open = true;
    return 0;
}

int platform_list_seek_end() {
    if (fake.fail == FAIL_SEEK_END) return -1;
    position = static_cast<int64_t>(served.size());
    return 0;
}

int platform_list_seek_start() {
    if (fake.fail == FAIL_SEEK_START) return -1;
    position = 0;
    return 0;
}

int64_t platform_list_position() { return fake.fail == FAIL_POSITION ? -1 : position; }

int platform_list_read(char *buffer, int32_t size) {
    fake.reads++;
    if (fake.fail == FAIL_READ || size <= 0) return 0;
    // All or nothing, like the single-item fread: a short read returns 0 and keeps the position.
    if (position + size > static_cast<int64_t>(served.size())) return 0;
    memcpy(buffer, served.data() + position, static_cast<size_t>(size));
    position += size;
    return 1;
}

void platform_list_close() { fake.list_open = false; }

int platform_local_time(platform_time *now) {
    // The clock must hold at least one time; past its end the last repeats.
    size_t index = std::min(static_cast<size_t>(fake.clock_reads), fake.clock.size() - 1);
    fake.clock_reads++;
    *now = fake.clock[index];
    return 0;
}

void platform_sleep(uint64_t milliseconds) { fake.sleeps.push_back(milliseconds); }
