// Process list capture: has the process tool write "process.txt" and reads
// it back into process_list.
#include "../platform/platform.h"
#include "watchdog.h"

char process_list[process_list_capacity];
int32_t process_list_size = 0;

static const char list_file_name[] = "process.txt";

// Bytes of the open file not read yet; above zero only for a list longer
// than the buffer, which is then read and scanned piece by piece.
static int64_t unread_bytes = 0;
static bool list_is_open = false;

// The file is not closed first: ending the process releases it.
[[noreturn]] static void fail(const char *message, int status) {
    print_message(message);
    platform_exit(status);
}

// Reads the next piece of at most process_list_capacity bytes. A piece of
// zero bytes (an empty file) counts as a failed read.
static void read_piece() {
    process_list_size = unread_bytes > process_list_capacity ? process_list_capacity
                                                              : static_cast<int32_t>(unread_bytes);
    if (process_list_size <= 0 || platform_list_read(process_list, process_list_size) != 1)
        fail("There was an error reading the process list file.", list_read_failed_status);
    unread_bytes -= process_list_size;
}

static void close_list() {
    if (list_is_open) platform_list_close();
    list_is_open = false;
}

static command_output list_output = {list_file_name, NOTHING_LEFT, {}};

// Whether the open list is the one the list command wrote in this cycle.
static bool list_is_this_cycles() {
    platform_identity now;
    return is_new_output(&list_output, platform_list_identity(&now) == 0 ? &now : nullptr);
}

void capture_process_list() {
    // The list read must be this cycle's: whatever an earlier cycle, or
    // anyone else, left at the name goes first (a named pipe or a link with
    // it), so that a command that writes nothing leaves nothing to read.
    clear_output(&list_output);
    static const char *const list_command[] = {" /C process.exe > process.txt"};
    run_command(list_command, 1);

    // A list that is not this cycle's is no list at all.
    static const char open_failed[] = "There was an error opening the process list file.";
    if (platform_list_open(list_file_name) != 0) fail(open_failed, list_open_failed_status);
    list_is_open = true;
    if (!list_is_this_cycles()) fail(open_failed, list_open_failed_status);
    if (platform_list_seek_end() != 0)
        fail("There was an error seeking the process list file.", list_seek_failed_status);
    int64_t size = platform_list_position();
    if (size == -1) fail("There was an error accessing the process list file.", list_position_failed_status);
    if (platform_list_seek_start() != 0)
        fail("There was an error seeking the process list file.", list_seek_failed_status);

    unread_bytes = size;
    read_piece();
    if (unread_bytes <= 0) close_list();
}

void scan_process_list() {
    for (;;) {
        scan_bytes(process_list, process_list_size);
        if (scan_state == FOUND || unread_bytes <= 0) break;
        read_piece();
    }
    unread_bytes = 0;
    close_list();
}
