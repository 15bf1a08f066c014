/* The least a process listing with CPU usage over a window can cost: two
 * passes over /proc/PID/stat and nothing else. The first pass opens every
 * process's stat file and takes its CPU time; after the window the second
 * reads the same open files again and prints one row per process still
 * there: "name pid percent\n".
 *
 * With -i it also does what telling one program from another by its
 * executable needs, once per listing: it names each row by the file name of
 * the process's executable (one readlink of /proc/PID/exe per process) and,
 * for a row so named NAME, checks with one stat that it is the very file
 * NAME of the current directory; a row that is not shows the whole path.
 *
 *   floor_list WINDOW_MS          list
 *   floor_list -i NAME WINDOW_MS  list, naming rows by their executables
 *   floor_list -n                 end at once (a program start and nothing more)
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROCESSES 65536

static int stat_fd[MAX_PROCESSES];
static long process_id[MAX_PROCESSES];
static unsigned long long first_ticks[MAX_PROCESSES];
static char stat_text[1024];
static char output_buffer[1 << 16];
static char exe_target[4096];

/* Reads a stat file from its start; returns its name (cut out in place) and
 * utime + stime in clock ticks, or 0 when it cannot be read. */
static int read_stat(int fd, const char **name, unsigned long long *ticks) {
    ssize_t length = pread(fd, stat_text, sizeof stat_text - 1, 0);
    if (length <= 0) return 0;
    stat_text[length] = '\0';
    char *open = strchr(stat_text, '(');
    char *close = strrchr(stat_text, ')');
    if (open == NULL || close == NULL) return 0;
    *close = '\0';
    *name = open + 1;
    /* utime and stime are the 12th and 13th fields after the state. */
    char *field = close + 2;
    for (int i = 0; i < 11 && field != NULL; i++) {
        field = strchr(field, ' ');
        if (field != NULL) field++;
    }
    if (field == NULL) return 0;
    char *end;
    unsigned long long utime = strtoull(field, &end, 10);
    *ticks = utime + strtoull(end, NULL, 10);
    return 1;
}

/* The row name of process `pid` by its executable: the executable's file
 * name, or its whole path when that file name is `server` but the file is
 * not `server_file`; the stat name `fallback` when the link cannot be read. */
static const char *executable_name(long pid, const char *fallback, const char *server,
                                   const struct stat *server_file) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && count < (int)sizeof digits);
    char path[64] = "/proc/";
    size_t at = strlen(path);
    while (count > 0) path[at++] = digits[--count];
    for (const char *c = "/exe"; *c != '\0'; c++) path[at++] = *c;
    path[at] = '\0';
    ssize_t length = readlink(path, exe_target, sizeof exe_target - 1);
    if (length <= 0) return fallback;
    exe_target[length] = '\0';
    const char *slash = strrchr(exe_target, '/');
    const char *name = slash != NULL ? slash + 1 : exe_target;
    if (strcmp(name, server) != 0) return name;
    struct stat file;
    if (stat(path, &file) == 0 && file.st_dev == server_file->st_dev && file.st_ino == server_file->st_ino)
        return name;
    return exe_target;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "-n") == 0) return 0;
    const char *server = NULL;
    struct stat server_file = {0};
    if (argc == 4 && strcmp(argv[1], "-i") == 0) {
        server = argv[2];
        if (stat(server, &server_file) != 0) server_file.st_ino = 0;
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || atol(argv[1]) < 1) {
        fprintf(stderr, "usage: floor_list [-i NAME] WINDOW_MS | -n\n");
        return 2;
    }
    const long window_ms = atol(argv[1]);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

    int count = 0;
    DIR *proc = opendir("/proc");
    if (proc == NULL) return 1;
    struct dirent *entry;
    while ((entry = readdir(proc)) != NULL && count < MAX_PROCESSES) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || strlen(entry->d_name) > 20) continue;
        char path[64] = "/proc/";
        size_t at = strlen(path);
        for (const char *c = entry->d_name; *c != '\0'; c++) path[at++] = *c;
        for (const char *c = "/stat"; *c != '\0'; c++) path[at++] = *c;
        path[at] = '\0';
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        const char *name;
        if (fd < 0) continue;
        if (!read_stat(fd, &name, &first_ticks[count])) {
            close(fd);
            continue;
        }
        stat_fd[count] = fd;
        process_id[count] = atol(entry->d_name);
        count++;
    }
    closedir(proc);

    struct timespec rest = {window_ms / 1000, (window_ms % 1000) * 1000000L};
    nanosleep(&rest, NULL);

    const double ticks_per_percent = (double)sysconf(_SC_CLK_TCK) * (double)window_ms / 100000.0;
    for (int i = 0; i < count; i++) {
        const char *name;
        unsigned long long ticks;
        if (read_stat(stat_fd[i], &name, &ticks)) {
            if (server != NULL) name = executable_name(process_id[i], name, server, &server_file);
            printf("%s %ld %.0f\n", name, process_id[i], (double)(ticks - first_ticks[i]) / ticks_per_percent);
        }
        close(stat_fd[i]);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
