// Start-up: the settings and the checked reading of the parameters, and the
// directory's lock.
#include "../platform/platform.h"
#include "watchdog.h"

int32_t cpu_limit = 40;
int32_t check_interval = 40;

int parse_parameter(const char *text, int32_t *value) {
    const char *p = text;
    while (is_white_space(*p)) p++;
    if (*p == '+') p++;
    if (*p < '0' || *p > '9') return -1;
    // Stop as soon as the value passes the largest one taken, so that no
    // count of digits can wrap it back into range.
    int64_t total = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        total = total * 10 + (*p - '0');
        if (total > parameter_maximum) return -1;
    }
    *value = static_cast<int32_t>(total);
    return 0;
}

// The refused text comes from whoever started the program and goes to a
// terminal: it is shown cut short, and no control sequence of it gets through.
constexpr int excerpt_length = 40;
static char excerpt[excerpt_length + 4];

[[noreturn]] static void refuse(const char *setting, const char *text) {
    print_message("The %s \"%s\" was refused: give a whole number from 0 to 2147483647.\r\n", setting,
                  printable_text(text, excerpt, excerpt_length));
    print_message("Usage: srvwarden [cpu_limit [check_interval]]\r\n");
    print_message("(cpu_limit in percent, 40 by default; check_interval in seconds, 40 by default)\r\n");
    platform_exit(parameter_refused_status);
}

void read_parameters(int count, const char *const *parameters) {
    // The program's own name is not read; a third parameter and on are ignored.
    if (count > 1 && parse_parameter(parameters[1], &cpu_limit) != 0) refuse("CPU limit", parameters[1]);
    if (count > 2 && parse_parameter(parameters[2], &check_interval) != 0)
        refuse("check interval", parameters[2]);
}

const char lock_file_name[] = "srvwarden.lock";

void lock_directory() {
    // A directory where the lock cannot be had at all (read-only, say) gets
    // none: refusing to watch it would leave its server unwatched.
    switch (platform_lock_file(lock_file_name)) {
    case LOCK_TAKEN:
    case LOCK_UNAVAILABLE: return;
    case LOCK_HELD:
        print_message("Another srvwarden already watches this directory (it holds %s).\r\n", lock_file_name);
        break;
    case LOCK_IN_USE:
        print_message("%s is in use by another program, so this directory cannot be locked; close it there.\r\n",
                      lock_file_name);
        break;
    case LOCK_NOT_A_FILE:
        print_message("%s is not a regular file, so this directory cannot be locked; remove it.\r\n",
                      lock_file_name);
        break;
    }
    platform_exit(directory_taken_status);
}
