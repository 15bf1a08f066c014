// The thin layer between the watchdog and the operating system.
//
// One implementation file per system (platform_posix.cpp, platform_win32.cpp);
// the build picks one. Everything here uses plain types only, and every
// buffer is owned by the caller or is a static object of the layer itself.
#pragma once

#include <stdint.h>

// --- Console ---------------------------------------------------------------

// Writes one character to the console device (the controlling terminal on
// POSIX, "CONOUT$" on Windows). The device is opened for writing on the first
// call and stays open; if that open fails it is never tried again and every
// later call fails too. A write never waits on the console: a terminal whose
// output is stopped (Ctrl-S) takes nothing, and on Windows the first call
// also turns QuickEdit and insert mode off on the console's input until the
// program ends, so that selecting text in its window cannot hold it either.
// Returns 0 when the character was written, -1 when it was not (no console,
// a console that takes nothing now, or the write failed).
int platform_console_put(char c);

// --- Environment -----------------------------------------------------------

// Returns entry `index` (counting from 0) of the environment as it stood when
// the program started, as "NAME=value" text, or nullptr past the last entry.
// The text stays valid for the whole run.
const char *platform_environment_entry(int index);

// Returns the path of the command interpreter to use when the environment
// names none, or nullptr when the system has none to offer. The text stays
// valid for the whole run.
const char *platform_default_interpreter();

// --- Processes -------------------------------------------------------------

// Returns 1 when `path` names an existing file, 0 otherwise.
int platform_file_exists(const char *path);

// Starts the program file `program` with the command line `command_line`
// handed over exactly as given (on POSIX as the single argument after
// argv[0]; on Windows as the whole command line). The child inherits the
// environment, the current directory and the standard handles. Waits without
// a time limit until it has ended and releases everything the start took.
// Returns the child's exit status, or -1 when it could not be started.
int platform_run_program(const char *program, const char *command_line);

// What platform_lock_file answers.
enum platform_lock_result {
    LOCK_TAKEN = 0,
    LOCK_HELD = 1,          // another srvwarden holds it
    LOCK_IN_USE = 2,        // some other program has the file open
    LOCK_NOT_A_FILE = 3,    // something that is not a regular file lies at the name
    LOCK_UNAVAILABLE = -1,  // the directory cannot hold a lock at all
};

// Takes the current directory's exclusive lock, whose file is `name` in it,
// creating the file when missing, and holds it for the rest of the run. The
// lock goes with the process however it ends, a file left by an ended run
// does not block, and the programs started later do not inherit it. Whatever
// lies at `name` (a symbolic link, a named pipe), two processes never both
// get LOCK_TAKEN in one directory: on POSIX the directory itself is locked
// beside the file, and where it cannot be, anything but a regular file at
// `name` gets LOCK_NOT_A_FILE.
platform_lock_result platform_lock_file(const char *name);

// Ends the program with `status`, closing the console first. Never returns.
[[noreturn]] void platform_exit(int status);

// --- The files the commands write ---------------------------------------------

// What tells one file from another and a file from itself rewritten: where
// it lives (device or volume, inode or file index), its size and its times
// (POSIX: modification and status change, in nanoseconds; Windows: last
// write and change, in 100 ns units).
struct platform_identity {
    uint64_t volume;
    uint64_t index;
    int64_t size;
    int64_t modified;
    int64_t changed;
};

// Removes whatever lies at `name` in the current directory unless it is a
// directory: a regular file, a named pipe, a symbolic link (the link itself,
// never what it names). Returns 0 when nothing is left at the name, -1 when
// something still is.
int platform_remove_file(const char *name);

// Fills `identity` for what lies at `name`, a symbolic link itself rather than
// what it names. Returns 0, or -1 when it cannot be had.
int platform_file_identity(const char *name, platform_identity *identity);

// --- The process list file --------------------------------------------------
// One file at a time, read-only, untranslated: every byte as stored. A
// symbolic link at the name is not followed (the open fails).

// Opens `name` for reading. Returns 0 on success, -1 on failure.
int platform_list_open(const char *name);

// Seeks to the end of the open file. Returns 0 on success, non-zero on error.
int platform_list_seek_end();

// Seeks to the start of the open file. Returns 0 on success, non-zero on error.
int platform_list_seek_start();

// Returns the current position in the open file, or -1 on error.
int64_t platform_list_position();

// Reads one item of `size` bytes into `buffer`. Returns the count of whole
// items read: 1 on success, 0 on a short read, an error or a size of 0.
int platform_list_read(char *buffer, int32_t size);

// Closes the open file, if any.
void platform_list_close();

// Fills `identity` for the open file, as platform_file_identity does for a
// name. Returns 0, or -1 when it cannot be had.
int platform_list_identity(platform_identity *identity);

// --- Time ----------------------------------------------------------------

struct platform_time {
    int year;    // e.g. 2026
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
};

// Fills `now` with the machine's local wall-clock time. Returns 0 on success,
// -1 when the local time cannot be had (`now` is then left untouched).
int platform_local_time(platform_time *now);

// Sleeps for `milliseconds`, resuming after interruptions until the whole
// time has passed. The whole count is slept, however large, with no 32-bit
// limit on the way; 0 returns at once.
void platform_sleep(uint64_t milliseconds);
