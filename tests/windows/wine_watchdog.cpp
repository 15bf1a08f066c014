/*
 * Helpers shared by the Wine tests: they render the terminal's bytes as a screen, parse start logs
 * and process.exe listings, start Wine programs in the background, and build pseudo-terminal runs
 * of srvwarden.exe. SetUp stops every Wine process of the prefix before making the first server
 * directory. TearDown stops Wine first, then removes drive links, detaches mounts and deletes
 * directories, walking the member lists that make_server_directory fills.
 */
#include "wine_watchdog.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "terminal_screen.h"

std::string screen_text(const std::string &terminal) {
    terminal_screen screen;
    // The whole byte stream is fed at once, so cursor moves and overwrites are applied and only
    // what stays visible is returned.
    screen.feed(terminal);
    return mask_stamps(screen.text());
}

std::string output_of(const std::string &directory, const std::string &command) {
    // Standard error is discarded so Wine's own messages never enter the result; a popen failure
    // gives "", the same as no output.
    std::string line = "cd '" + directory + "' && " + command + " 2>/dev/null";
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The command's exit status is not looked at.
    pclose(pipe);
    return out;
}

std::vector<std::string> servers_started(const std::string &log_path) {
    std::string log = read_file(log_path);
    // Each line must end in "\r\n", the line ending a text-mode file stream writes on Windows.
    static const std::regex line(R"(pid (\d+) started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n)");
    std::vector<std::string> pids;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) pids.push_back((*it)[1].str());
    return pids;
}

std::vector<std::string> wait_for_starts(const std::string &log_path, size_t count) {
    // Polls every 100 ms, at most 200 times (about 20 s), and returns whatever is there then,
    // which may be fewer than `count`.
    for (int waited = 0; servers_started(log_path).size() < count && waited < 200; waited++) usleep(100000);
    return servers_started(log_path);
}

std::vector<std::string> servers_listed(const std::string &directory) {
    // timeout 60 bounds the run, so a Wine that hangs cannot stall the test.
    std::string list = output_of(directory, "SRVWARDEN_SAMPLE_MS=160 timeout 60 " WINE_PROGRAM " process.exe");
    // Group 2 is the PID: the row "map-server.exe 5 Normal 0:00:01 3 100 \r" gives "5".
    static const std::regex row(R"((^|\n)map-server\.exe (\d+) \S+ \S+ \d+ \d+ \r)");
    std::vector<std::string> pids;
    for (std::sregex_iterator it(list.begin(), list.end(), row), end; it != end; ++it) pids.push_back((*it)[2].str());
    return pids;
}

void start_under_wine(const std::string &directory, const std::string &program, const std::string &arguments) {
    // setsid in a background subshell detaches the program; system() returns once the subshell has
    // forked, so a failure here means only that the shell line failed.
    std::string line = "cd '" + directory + "' && (setsid " WINE_PROGRAM " '" + program + "' " + arguments +
                       " </dev/null >/dev/null 2>&1 &)";
    if (system(line.c_str()) != 0) ADD_FAILURE() << line;
}

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

void stop_wine() {
    std::string wineserver = directory_of(WINE_PROGRAM) + "/wineserver";
    if (system(("timeout 60 " + wineserver + " -k; timeout 60 " + wineserver + " -w").c_str()) != 0) {
    }
}

void WineWatchdog::SetUp() {
    ASSERT_NE(getenv("WINEPREFIX"), nullptr) << "WINEPREFIX must name the prefix to run in";
    // WINEDEBUG=-all silences Wine's debug output on the terminal being checked.
    setenv("WINEDEBUG", "-all", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    stop_wine();  // nothing left over from another test of this prefix
    directory = make_server_directory();
    ASSERT_FALSE(directory.empty());
}

void WineWatchdog::TearDown() {
    stop_wine();
    for (const std::string &drive : drives) unlink(drive.c_str());
    for (const std::string &path : mounted) umount2(path.c_str(), MNT_DETACH);
    for (const std::string &path : made) remove_tree(path);
}

std::string WineWatchdog::make_server_directory(bool own_volume) {
    std::string path = make_temp_directory();
    if (path.empty()) return "";
    made.push_back(path);
    if (own_volume) {
        // On failure the path is already in `made`, so TearDown still removes it.
        if (!mount_fresh_filesystem(path)) {
            ADD_FAILURE() << "cannot mount a fresh filesystem on " << path;
            return "";
        }
        mounted.push_back(path);
        // Wine knows a volume's serial number only when a drive letter of
        // the prefix names it: M:, N:, ... here.
        std::string drive = std::string(getenv("WINEPREFIX")) + "/dosdevices/" +
                            static_cast<char>('m' + mounted.size() - 1) + ":";
        // A link left by an earlier run is removed first, or symlink would fail because the name
        // exists.
        unlink(drive.c_str());
        EXPECT_EQ(symlink(path.c_str(), drive.c_str()), 0) << drive;
        drives.push_back(drive);
    }
    EXPECT_EQ(mkdir((path + "/conf").c_str(), 0755), 0);
    for (const char *program : {SRVWARDEN_EXE, PROCESS_EXE, MAP_SERVER_EXE})
        EXPECT_EQ(system(("cp '" + std::string(program) + "' '" + path + "/'").c_str()), 0) << program;
    // The volume's serial number, in hexadecimal, as Wine reads it.
    if (own_volume) {
        char serial[16];
        // The first own volume writes "5eed0001\n", the second "5eed0002\n".
        snprintf(serial, sizeof serial, "%08zx\n", 0x5eed0000 + mounted.size());
        write_file(path + "/.windows-serial", serial);
    }
    return path;
}

pty_options wine_console(const std::string &where, const std::string &command,
                         const std::vector<std::string> &environment) {
    pty_options options;
    // Wine gives a program the terminal as its console only when its
    // standard output is the terminal too; standard error stays a pipe.
    options.argv = {"/bin/sh", "-c", "stty cols 200 rows 500 && exec " + command + " >/dev/tty"};
    // Wine sets COMSPEC to its own cmd.exe; no DISPLAY, so no window opens.
    std::vector<std::string> overrides = {"COMSPEC", "DISPLAY", "WAYLAND_DISPLAY"};
    overrides.insert(overrides.end(), environment.begin(), environment.end());
    options.environment = environment_with(overrides);
    options.directory = where;
    options.timeout_ms = 120000;
    return options;
}

pty_result WineWatchdog::run_watchdog(const std::string &where, size_t cycles,
                                      const std::vector<std::string> &environment, const std::string &limit) {
    pty_options options =
        wine_console(where, "timeout -s KILL 170 " WINE_PROGRAM " srvwarden.exe " + limit + " 2", environment);
    options.timeout_ms = 150000;
    // The "Sleeping" lines are counted on the rendered screen, not in the raw bytes.
    options.stop_when = [cycles](const std::string &terminal) {
        return count_of(screen_text(terminal), " Sleeping for 2 seconds.\n") >= cycles;
    };
    return run_on_pty(options);
}
