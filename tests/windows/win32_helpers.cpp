/*
 * Lets the Windows test binary act as its own child processes, and gives tests clocks, process
 * control and file utilities. start_helper sets SRVWARDEN_TEST_HELPER only around CreateProcessA,
 * so the child inherits it. The child's run_helper_if_asked then turns into a recorder, a parent
 * of an idle child, or a spinning, half-busy or idle loop that can log its CPU time. run_captured
 * sends a program's output to two files in the current directory. enter_temp_directory and
 * leave_temp_directory bracket a test in a fresh working directory that is deleted afterwards.
 */
#include "win32_helpers.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

// Splits the counter into whole seconds and leftover ticks before scaling by 10^7, so the product
// stays far from overflow. With counter 25 and frequency 10, 2 whole seconds give 20,000,000 and
// the 5 leftover ticks give 5,000,000, for 25,000,000 units of 100 ns.
long long now_100ns() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return counter.QuadPart / frequency.QuadPart * 10000000 +
           counter.QuadPart % frequency.QuadPart * 10000000 / frequency.QuadPart;
}

long long own_cpu_time_100ns() {
    // Of the process itself: real under Wine too (it asks the host's times()).
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    // FILETIME holds a 64-bit count of 100 ns units in two 32-bit halves; the high half is shifted
    // up and joined to the low.
    auto value = [](const FILETIME &time) {
        return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    };
    return value(kernel) + value(user);
}

void run_helper_if_asked() {
    char mode[MAX_PATH + 16];
    DWORD length = GetEnvironmentVariableA("SRVWARDEN_TEST_HELPER", mode, sizeof mode);
    // Zero means the variable is unset or empty. A length at least the buffer size is the size
    // that would be needed, so a value that did not fit is ignored.
    if (length == 0 || length >= sizeof mode) return;
    std::string helper(mode, length);
    if (helper.compare(0, 7, "record:") == 0) {
        std::string file = helper.substr(7);
        write_file(file, GetCommandLineA());
        // The pause before the .done file lets a caller check that it waited for the exit, not
        // just the start.
        Sleep(300);
        write_file(file + ".done", "");
        ExitProcess(7);
    }
    if (helper.compare(0, 7, "parent:") == 0) {
        // An idle child of the same program; its PID goes to the file.
        PROCESS_INFORMATION child = start_helper("idle");
        write_file(helper.substr(7), std::to_string(child.dwProcessId));
        for (;;) Sleep(1000);
    }
    // "MODE@FILE": MODE, noting its own CPU time in FILE as it goes.
    FILE *timeline = nullptr;
    size_t at = helper.find('@');
    if (at != std::string::npos) {
        timeline = fopen(helper.substr(at + 1).c_str(), "w");
        helper.resize(at);
    }
    // Zero makes the first pass write a line at once; later lines come 20 ms apart, since 20 ×
    // 10000 units of 100 ns is 20 ms.
    long long next_note = 0;
    volatile unsigned long long work = 0;
    for (;;) {
        if (timeline != nullptr && now_100ns() >= next_note) {
            fprintf(timeline, "%lld %lld\n", now_100ns(), own_cpu_time_100ns());
            fflush(timeline);
            next_note = now_100ns() + 20 * 10000;
        }
        if (helper == "spin") {
            work = work + 1;
        } else if (helper == "half") {
            // 50 ms busy, 50 ms asleep.
            ULONGLONG until = GetTickCount64() + 50;
            while (GetTickCount64() < until) work = work + 1;
            Sleep(50);
        } else {
            Sleep(timeline != nullptr ? 20 : 1000);
        }
    }
}

std::string own_directory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string self(path, length);
    // Keeps everything up to and including the last slash or backslash. With neither, npos + 1
    // wraps to 0 and the result is empty.
    return self.substr(0, self.find_last_of("\\/") + 1);
}

PROCESS_INFORMATION start_helper(const std::string &mode, const std::string &program) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path = program.empty() ? std::string(self) : program;
    std::string line = "\"" + path + "\"";
    // The child inherits this process's environment, so the mode reaches only that child; it is
    // cleared again right after the call.
    SetEnvironmentVariableA("SRVWARDEN_TEST_HELPER", mode.c_str());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION helper = {};
    // No console: a Ctrl-C that process.exe -k sends to a helper's console
    // must not reach this test's.
    if (!CreateProcessA(path.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &helper))
        helper.hProcess = nullptr;
    SetEnvironmentVariableA("SRVWARDEN_TEST_HELPER", nullptr);
    return helper;
}

void stop_helper(PROCESS_INFORMATION &helper) {
    if (helper.hProcess == nullptr) return;
    TerminateProcess(helper.hProcess, 1);
    // Waits up to 10 s for the process to end before closing its handles. hProcess is then nulled,
    // so a second call returns at once.
    WaitForSingleObject(helper.hProcess, 10000);
    CloseHandle(helper.hThread);
    CloseHandle(helper.hProcess);
    helper.hProcess = nullptr;
}

program_result run_captured(const std::string &program, const std::string &command_line) {
    program_result result;
    // Inheritable handles, passed as the child's standard output and error through
    // STARTF_USESTDHANDLES with bInheritHandles TRUE. CREATE_ALWAYS empties the files left by any
    // earlier call.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA("captured.out", GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA("captured.err", GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string line = command_line;
    PROCESS_INFORMATION child;
    if (CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        // status stays -1 when the process cannot start, or when it is still running after 60 s,
        // in which case it is terminated.
        if (WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0) {
            DWORD status;
            if (GetExitCodeProcess(child.hProcess, &status)) result.status = static_cast<int>(status);
        } else {
            TerminateProcess(child.hProcess, 1);
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    result.out = read_file("captured.out");
    result.err = read_file("captured.err");
    return result;
}

std::string enter_temp_directory() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static int count = 0;
    std::string directory = std::string(base) + "srvwarden-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(++count);
    CreateDirectoryA(directory.c_str(), nullptr);
    SetCurrentDirectoryA(directory.c_str());
    return directory;
}

void leave_temp_directory(const std::string &directory) {
    // Steps out first, since Windows does not remove a directory that is a process's current
    // directory.
    SetCurrentDirectoryA(own_directory().c_str());
    // Files, then directories, one level deep, which is all the tests make.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = directory + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryA(path.c_str());
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(directory.c_str());
}

std::string read_file(const std::string &path) {
    // Binary mode keeps \r\n and other bytes as written; a file that cannot be opened gives an
    // empty string.
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
