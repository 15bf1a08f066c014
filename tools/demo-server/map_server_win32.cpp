// map-server.exe for Windows: a stand-in for the game server srvwarden
// watches, for the tests and the demonstration. Reads the same configuration
// as the Linux one:
//
//   map-server.exe CONFIG_FILE
//
// The configuration holds "name: value" lines; "//" starts a comment:
//
//   cpu_percent: 100          // share of one core to keep busy, 0..100 (default 0)
//   busy_after: 8             // seconds after start before it gets busy (default 0)
//   exit_after: 0             // seconds after start to exit by itself; 0: never (default)
//   start_log: map-server.log // file appended with a line on every start and end
//
// and, on Windows only, how it meets a request to stop:
//
//   save_ms: 500              // the pretend save before it stops, in ms (default 500)
//   ignore_ctrl_c: 1          // 1: Ctrl-C and Ctrl-Break do nothing (default 0)
//   free_console: 1           // 1: leaves its console at start, so it cannot be asked (default 0)
//
// Log lines: "pid 1234 started at 2026-12-11 16:05:04", then "pid 1234
// stopped at ... on Ctrl-C" (or Ctrl-Break, or on closing its console),
// written once its pretend save is done, or "pid 1234 exited at ... after
// 30 s". Those events end it cleanly with status 0; TerminateProcess ends it
// without a word. A configuration it cannot read ends it with a message on
// standard error and status 2.
#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <string>

#include "server_config.h"

namespace {

volatile LONG stop_event = -1;  // the console event that asked it to stop
volatile LONG ignore_interrupts = 0;
HANDLE stopped = nullptr;  // set once the stop is saved and noted

BOOL WINAPI on_console_event(DWORD event) {
    if (ignore_interrupts && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) return TRUE;
    InterlockedCompareExchange(&stop_event, static_cast<LONG>(event), -1);
    // Closing the console ends the process once this handler returns (the
    // system allows about five seconds): wait for the main loop's line.
    if (event == CTRL_CLOSE_EVENT) WaitForSingleObject(stopped, 4500);
    return TRUE;
}

struct settings {
    long cpu_percent = 0;
    long busy_after = 0;
    long exit_after = 0;
    std::string start_log = "map-server.log";
    long save_ms = 500;
    long ignore_ctrl_c = 0;
    long free_console = 0;
};

int fail(const std::string &message) {
    fprintf(stderr, "map-server.exe: %s\n", message.c_str());
    return 2;
}

// Returns "" once `path` is read into `out`, else the message to give.
std::string read_settings(const char *path, settings *out) {
    std::ifstream file(path);
    if (!file) return std::string("cannot read '") + path + "'";
    const number_setting numbers[] = {
        {"cpu_percent", 100, &out->cpu_percent},
        {"busy_after", 999999999, &out->busy_after},
        {"exit_after", 999999999, &out->exit_after},
        {"save_ms", 4000, &out->save_ms},
        {"ignore_ctrl_c", 1, &out->ignore_ctrl_c},
        {"free_console", 1, &out->free_console},
    };
    return read_server_config(file, path, numbers, sizeof numbers / sizeof numbers[0], &out->start_log);
}

// Appends "pid N <event> at <local time><tail>" to the start log.
void log_line(const settings &config, const char *event, const std::string &tail) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char when[32];
    snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    std::ofstream log(config.start_log, std::ios::app);
    log << "pid " << GetCurrentProcessId() << " " << event << " at " << when << tail << "\n";
}

long long now_ms() { return static_cast<long long>(GetTickCount64()); }

const char *event_name(LONG event) {
    switch (event) {
    case CTRL_C_EVENT: return " on Ctrl-C";
    case CTRL_BREAK_EVENT: return " on Ctrl-Break";
    default: return " on closing its console";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return fail("usage: map-server.exe CONFIG_FILE");
    settings config;
    std::string error = read_settings(argv[1], &config);
    if (!error.empty()) return fail(error);
    stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ignore_interrupts = config.ignore_ctrl_c;
    if (config.free_console) FreeConsole();
    SetConsoleCtrlHandler(on_console_event, TRUE);

    log_line(config, "started", "");
    long long started = now_ms();
    const long long period_ms = 100;
    while (stop_event < 0) {
        long long period_start = now_ms();
        long long age = period_start - started;
        if (config.exit_after > 0 && age >= config.exit_after * 1000LL) {
            log_line(config, "exited", " after " + std::to_string(config.exit_after) + " s");
            return 0;
        }
        // Busy for cpu_percent of every period, asleep for the rest.
        long long busy_ms = age >= config.busy_after * 1000LL ? config.cpu_percent * period_ms / 100 : 0;
        while (stop_event < 0 && now_ms() - period_start < busy_ms) {
        }
        long long rest = period_start + period_ms - now_ms();
        if (stop_event < 0 && rest > 0) Sleep(static_cast<DWORD>(rest));
    }
    Sleep(static_cast<DWORD>(config.save_ms));  // the pretend save
    log_line(config, "stopped", event_name(stop_event));
    SetEvent(stopped);
    return 0;
}
