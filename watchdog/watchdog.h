// The watchdog's shared types and entry points. Free of any OS header: the
// operating system is reached only through platform/platform.h.
#pragma once

#include <stdint.h>

#include "../platform/platform.h"

// --- Settings --------------------------------------------------------------

// Largest tolerated CPU usage of the server, in percent, and the time slept
// after each check cycle, in seconds. Fixed at start-up; 40 by default.
extern int32_t cpu_limit;
extern int32_t check_interval;

// The exit statuses: the process list file that cannot be read, then those
// of start-up.
constexpr int list_seek_failed_status = 1;
constexpr int list_position_failed_status = 2;
constexpr int list_read_failed_status = 3;
constexpr int list_open_failed_status = 4;
constexpr int parameter_refused_status = 5;
constexpr int no_interpreter_status = 6;
constexpr int directory_taken_status = 7;

// The largest value a parameter may have.
constexpr int32_t parameter_maximum = 2147483647;

// Blank, tab, line feed, vertical tab, form feed or carriage return: the
// white space a parameter or a CPU value may start with.
bool is_white_space(char c);

// Decimal text to a signed 32-bit integer: leading white space is skipped,
// one '+' or '-' is taken, digits are read up to the first other character.
// The digits accumulate modulo 2^32 without an overflow test and the sign is
// applied last. Text without leading digits gives 0. Used for the CPU column.
int32_t decimal_to_int(const char *text);

// Reads one parameter: after optional leading white space (blank, tab, line
// feed, vertical tab, form feed, carriage return) and one optional '+', at
// least one decimal digit, whose run has a value of at most
// parameter_maximum; whatever follows the digits is ignored. Returns 0 with
// the value in `value`, or -1 when the text is refused (`value` untouched).
int parse_parameter(const char *text, int32_t *value);

// Reads parameters[1] into cpu_limit and parameters[2] into check_interval,
// where `count` says they exist; parameters[0] and those past [2] are not
// read. A refused parameter is named on the console with the usage, and the
// program ends with parameter_refused_status.
void read_parameters(int count, const char *const *parameters);

// --- Console messages ------------------------------------------------------

// Formats `format` straight to the console, one character at a time:
// "%s" inserts the next argument as text (const char *), "%u" inserts the
// next argument (uint32_t) as unsigned decimal, "%%" gives one '%'. A failed
// write ends the rest of the message.
void print_message(const char *format, ...);

// Copies at most `length` characters of `text` into `out` (capacity
// length + 4) as they may be shown on a console: every byte outside
// printable ASCII becomes '?', and "..." follows when the text was cut.
// Returns `out`.
char *printable_text(const char *text, char *out, int length);

// --- Running a command -----------------------------------------------------

// The longest command line the watchdog builds, terminating zero included.
constexpr int command_line_capacity = 512;

// Joins `count` pieces with one space at each joint into `out` (capacity
// `capacity`, zero-terminated). Returns 0, or -1 when the line does not fit
// (`out` is then empty).
int join_command_line(const char *const *pieces, int count, char *out, int capacity);

// Looks up "COMSPEC" in the environment, the name matched without regard to
// case, the first entry winning. Returns its value, or nullptr.
const char *find_comspec();

// Resolves the interpreter named by `value` into `out` (capacity
// `capacity`). A value without a backslash, slash or colon names a file in
// the current directory. When the file name carries a dot the file must
// exist; without one, ".com", ".exe", ".bat" and ".cmd" are tried in this
// order. Returns 0 with the path in `out`, or -1 when no file exists.
int resolve_interpreter(const char *value, char *out, int capacity);

// Runs the joined pieces through the command interpreter and waits for it.
// Returns the interpreter's exit status, which is the last program's it ran,
// or -1 when no command ran (the interpreter "COMSPEC" names does not exist
// or cannot be started, or the line does not fit). When "COMSPEC" is not set
// and there is no default interpreter, it ends the program as
// require_interpreter does.
int run_command(const char *const *pieces, int count);

// A file a command writes through its redirect ("process.txt",
// "terminate.txt"), which the watchdog alone owns. What is read of it, or
// concluded from the command, must come from this cycle's command.
enum output_left {
    NOTHING_LEFT = 0,  // nothing lies at the name
    LEFT_KNOWN = 1,    // a file whose identity is in `before` stays
    LEFT_UNKNOWN = 2,  // something stays whose identity cannot be had
};
struct command_output {
    const char *name;
    int left;
    platform_identity before;
};

// Clears the way for the command that writes `output->name`: removes what
// lies at the name (a named pipe or a link with it), or, where that cannot
// be done, notes what stays.
void clear_output(command_output *output);

// Whether `now`, the identity of what lies at the name after the command
// (nullptr when nothing does), is a file the command wrote: one that was
// not there before, or is not the same as what stayed.
bool is_new_output(const command_output *output, const platform_identity *now);

// Makes sure a command can find an interpreter at all: either "COMSPEC" is
// set (whether it names a file is met at each command), or the default
// interpreter exists. Otherwise it says what it looked for and ends the
// program with no_interpreter_status.
void require_interpreter();

// --- One watchdog per directory --------------------------------------------

// The lock file in the current directory, held for the whole run.
extern const char lock_file_name[];

// Takes the lock of the current directory. When another srvwarden holds it,
// says so; when another program holds the lock file, or something other than
// a regular file lies at its name where the directory cannot be locked
// without it, says that; each ends the program with directory_taken_status.
// When the directory cannot hold a lock at all, the program goes on without.
void lock_directory();

// --- Process list scanner --------------------------------------------------

constexpr int field_capacity = 100;  // 99 characters and a terminating zero

enum scan_states {
    SEEK_NAME = 0,
    READ_PID = 1,
    READ_COLUMN_3 = 2,
    READ_COLUMN_4 = 3,
    READ_CPU = 4,
    FOUND = 5,
};

extern int scan_state;
extern int token_length;
extern char image_name[field_capacity];
extern char process_id[field_capacity];
extern char column_3[field_capacity];
extern char column_4[field_capacity];
extern char cpu_usage[field_capacity];

// Scans `size` bytes, going on from the state the last scan or reset left,
// and stops as soon as the server's row has been read (scan_state FOUND).
// A size of 0 or less scans nothing.
void scan_bytes(const char *bytes, int32_t size);

// Sets the scanner back to SEEK_NAME; clears only the first byte of each field.
void reset_scanner();

// --- Process list capture --------------------------------------------------

constexpr int32_t process_list_capacity = 64000;

extern char process_list[process_list_capacity];
extern int32_t process_list_size;

// Removes "process.txt", runs the list command and reads "process.txt" into
// process_list: the whole file when it fits, else its first piece of
// process_list_capacity bytes. Only a list the command wrote in this cycle
// is read: where the old file could not be removed, one that is still that
// file (the same identity) counts as a file that cannot be opened.
// On any failure to read the file it prints a message and ends the program
// (list_seek_failed_status and on).
void capture_process_list();

// Scans the captured list. A list longer than process_list_capacity is read
// on and scanned piece by piece through the same buffer until the server's
// row is found or the file ends. The file is closed on return.
void scan_process_list();

// --- Check cycle -----------------------------------------------------------

// The time stamp every message of a cycle begins with, e.g. "[07/04/05 @ 18:09]".
constexpr int timestamp_capacity = 30;
extern char timestamp[timestamp_capacity];

// Fills `out` with the stamp for `now`: "[%m/%d/%y @ %H:%M]".
struct platform_time;
void format_timestamp(const platform_time *now, char *out);

// Refreshes `timestamp` from the local clock.
void refresh_timestamp();

// Returns 1 when `text` is 1 to 10 ASCII digits and nothing else.
int is_process_number(const char *text);

// One check cycle: check, decide, act, sleep, reset the scanner.
void check_once();

// The endless check cycle. Never returns.
[[noreturn]] void run_watchdog();
