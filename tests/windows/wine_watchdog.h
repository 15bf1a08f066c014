// What the Wine tests of srvwarden.exe share: a fresh server directory with
// the cross-built programs, srvwarden.exe run on a pseudo-terminal with
// Wine's own cmd.exe as the interpreter, and readings of what happened
// (the screen, the servers' start logs, process.exe's list).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../posix/pty_run.h"
#include "../posix/watchdog_output.h"

// What a terminal shows for the bytes, with the stamps masked. Compare it
// with on_screen() of the expected console text.
std::string screen_text(const std::string &terminal);

// Runs `command` through /bin/sh in `directory`; its standard output.
std::string output_of(const std::string &directory, const std::string &command);

// The PIDs of the lines "pid N started at ..." in a start log.
std::vector<std::string> servers_started(const std::string &log_path);

// The same, once there are `count` of them or 20 seconds have passed.
std::vector<std::string> wait_for_starts(const std::string &log_path, size_t count);

// The PIDs of the rows process.exe lists as "map-server.exe", run in `directory`.
std::vector<std::string> servers_listed(const std::string &directory);

// Starts `program` with `arguments` under Wine in `directory`, in the
// background, detached from the test: as an operator would from another
// console.
void start_under_wine(const std::string &directory, const std::string &program, const std::string &arguments);

// Ends every Wine process of the prefix (WINEPREFIX): the watchdog, the
// servers, and Wine's own services.
void stop_wine();

// The directory part of `path`, up to its last '/'.
std::string directory_of(const std::string &path);

// Options that run `command` (a shell line starting srvwarden.exe under
// Wine) in `where` on a pseudo-terminal, with Wine's cmd.exe as the
// interpreter and no window; `environment` adds "NAME=value" entries. The
// screen is tall and wide enough that nothing scrolls or wraps; timeout 120 s.
pty_options wine_console(const std::string &where, const std::string &command,
                         const std::vector<std::string> &environment = {});

class WineWatchdog : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes a server directory holding srvwarden.exe, process.exe,
    // map-server.exe and an empty conf/; its path. With `own_volume`, the
    // directory is a fresh filesystem, a volume with a drive letter and a
    // serial number of its own to Wine: its files get the same file indexes
    // as in any other such directory. Wine must be stopped, so that it
    // starts again where the filesystem is seen.
    std::string make_server_directory(bool own_volume = false);

    // Runs srvwarden.exe with a limit of `limit` and an interval of 2 seconds
    // in `where` until `cycles` "Sleeping" lines are on the screen.
    // `environment` adds "NAME=value" entries.
    pty_result run_watchdog(const std::string &where, size_t cycles,
                            const std::vector<std::string> &environment = {}, const std::string &limit = "40");

    std::string directory;  // the first server directory, made by SetUp
    std::vector<std::string> made, mounted, drives;
};
