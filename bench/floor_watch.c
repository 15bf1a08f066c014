/* The least a watchdog of this design can cost per cycle: two program
 * starts (where srvwarden starts the interpreter, which starts the process
 * tool), a listing by floor_list, a look for the server's row in it, and the
 * sleep. It prints nothing and acts on nothing.
 *
 *   floor_watch INTERVAL_S WINDOW_MS LISTER LIST_FILE NAME [-i]
 *
 * Each cycle runs "LISTER -n" (the extra start), then "LISTER WINDOW_MS"
 * into LIST_FILE (with -i "LISTER -i NAME WINDOW_MS", which names processes
 * by their executables), reads the file and looks for a row starting
 * "NAME ", then sleeps INTERVAL_S seconds. Runs until it is ended.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static char list[1 << 20];

static void run(char *const arguments[], const posix_spawn_file_actions_t *actions) {
    pid_t child;
    if (posix_spawn(&child, arguments[0], actions, NULL, arguments, environ) != 0) {
        perror(arguments[0]);
        exit(1);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
    }
}

int main(int argc, char **argv) {
    const int identity = argc == 7 && strcmp(argv[6], "-i") == 0;
    if ((argc != 6 && !identity) || atol(argv[1]) < 0 || atol(argv[2]) < 1) {
        fprintf(stderr, "usage: floor_watch INTERVAL_S WINDOW_MS LISTER LIST_FILE NAME [-i]\n");
        return 2;
    }
    const long interval = atol(argv[1]);
    char *nothing[] = {argv[3], "-n", NULL};
    char *plain_listing[] = {argv[3], argv[2], NULL};
    char *identity_listing[] = {argv[3], "-i", argv[5], argv[2], NULL};
    char *const *listing = identity ? identity_listing : plain_listing;
    const char *list_file = argv[4];
    const size_t name_length = strlen(argv[5]);

    posix_spawn_file_actions_t into_list;
    posix_spawn_file_actions_init(&into_list);
    posix_spawn_file_actions_addopen(&into_list, 1, list_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);

    unsigned long found = 0;
    for (;;) {
        run(nothing, NULL);
        run(listing, &into_list);
        int fd = open(list_file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t length = read(fd, list, sizeof list - 1);
            close(fd);
            if (length > 0) {
                list[length] = '\0';
                for (char *line = list; line != NULL; line = strchr(line, '\n')) {
                    if (*line == '\n') line++;
                    if (strncmp(line, argv[5], name_length) == 0 && line[name_length] == ' ') {
                        found++;
                        break;
                    }
                }
            }
        }
        struct timespec rest = {interval, 0};
        nanosleep(&rest, NULL);
    }
    return found > 0 ? 0 : 1;
}
