// process.exe for Windows: lists the running processes, or ends this
// directory's server. The same table and messages as the Linux tool beside it:
//
//   process.exe          one header line, then one row per process: every
//                        instance of this directory's server first, the
//                        busiest first, then the others in the order of their
//                        identifiers; image name, PID, priority class, CPU
//                        time (h:mm:ss), CPU usage in whole percent of one
//                        core, memory (working set) in KiB; every column
//                        ended by a space, rows by "\r\n".
//   process.exe -k PID   ends process PID when it is this directory's server
//                        and waits until it is gone; refuses anything else.
//                        First Ctrl-C at the server's console, so it can save
//                        and stop, then TerminateProcess when it has not
//                        ended within the grace period, or at once when it
//                        has no console to be asked through.
//
// This directory's server is a process named "map-server.exe" (as Windows
// compares names) whose executable is the same file as .\map-server.exe:
// the same volume and file index. A process named so that runs another file
// shows under its full image path; one whose parent is an instance of the
// server shows as "map-server.exe(child)" (process_table.h has the rule).
// Names are converted to the ANSI code page without best fit: a character
// with no exact counterpart becomes '?', which no file name holds, so a
// look-alike never reads as the name it resembles.
//
// The usage is the CPU time a process took over a sampling window, as a share
// of the window: one thread spinning reads about 100, several read more.
//
// Environment:
//   SRVWARDEN_SAMPLE_MS      the sampling window in milliseconds (10..60000, default 1000)
//   SRVWARDEN_KILL_GRACE_MS  how long -k waits after Ctrl-C (0..60000, default 3000)
//
// Both looks at the table come from NtQuerySystemInformation(SystemProcessInformation):
// it reports every process's times without opening the process, which needs
// no rights and, unlike GetProcessTimes on another process, gives real times
// under Wine too.
#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proc_parse.h"
#include "process_table.h"

namespace {

constexpr long long default_sample_ms = 1000;
constexpr DWORD kill_wait_ms = 5000;
constexpr long ticks_per_second = 10000000;  // the system's times count 100 ns
constexpr ULONG system_process_information = 5;
constexpr NTSTATUS status_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004L);

struct process_sample {
    DWORD pid;
    DWORD parent_pid;
    long long create_time;  // tells a reused PID from the process before it
    unsigned long long cpu_time;  // user and kernel, all threads
    LONG base_priority;
    unsigned long long working_set;  // bytes
    std::string name;
    bool named_like_server;
};

// The volume and file index that name one file, whatever path leads to it.
struct file_identity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
};

void say(const std::string &text) {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    }
}

void complain(const std::string &message) { fprintf(stderr, "process.exe: %s\n", message.c_str()); }

// UTF-16 text in the ANSI code page, exactly or not at all: best fit would
// turn 'ｍａｐ' (full width) into "map" and U+2010 into '-'. Every character
// without an exact counterpart becomes '?'.
std::string narrow(const wchar_t *text, int length) {
    std::string out;
    if (text == nullptr || length <= 0) return out;
    // UTF-8 holds every character; the flag and the default character are
    // refused for it.
    UINT code_page = GetACP();
    bool utf8 = code_page == CP_UTF8;
    DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char *default_char = utf8 ? nullptr : "?";
    BOOL used_default = FALSE;
    BOOL *inexact = utf8 ? nullptr : &used_default;
    int size = WideCharToMultiByte(code_page, flags, text, length, nullptr, 0, default_char, inexact);
    if (size <= 0) return std::string(static_cast<size_t>(length), '?');
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(code_page, flags, text, length, &out[0], size, default_char, inexact);
    // A converted character that reads back as another one (some code pages
    // map without best fit yet not one to one) is no exact conversion either.
    if (!used_default && !utf8) {
        int back = MultiByteToWideChar(code_page, 0, out.data(), size, nullptr, 0);
        std::wstring round(static_cast<size_t>(back > 0 ? back : 0), L'\0');
        if (back > 0) MultiByteToWideChar(code_page, 0, out.data(), size, &round[0], back);
        if (round != std::wstring(text, static_cast<size_t>(length))) {
            for (char &c : out)
                if (static_cast<unsigned char>(c) >= 0x80) c = '?';
            if (out.find('?') == std::string::npos) out += '?';
        }
    }
    return out;
}

// Whether a file name (no directory) is the server's, as Windows compares
// file names: ordinal, ignoring case.
bool is_server_name(const wchar_t *name, int length) {
    return length > 0 && CompareStringOrdinal(name, length, L"map-server.exe", -1, TRUE) == CSTR_EQUAL;
}

bool identity_of_file(const std::wstring &path, file_identity *identity) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    if (!known) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index_high = information.nFileIndexHigh;
    identity->index_low = information.nFileIndexLow;
    return true;
}

// .\map-server.exe, as the current directory holds it now.
struct server_file {
    std::wstring path;  // full path; "" when it cannot be made
    bool exists = false;
    file_identity identity;
};

server_file find_server_file() {
    server_file server;
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(L"map-server.exe", MAX_PATH * 4, path, nullptr);
    if (length == 0 || length >= MAX_PATH * 4) return server;
    server.path.assign(path, length);
    server.exists = identity_of_file(server.path, &server.identity);
    return server;
}

// The full path of the executable of the process open as `process`, or ""
// when it cannot be read.
std::wstring image_path(HANDLE process) {
    wchar_t path[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) return L"";
    return std::wstring(path, length);
}

// Whether the executable at `path` is the server's file: the same volume and
// file index, so another path to it (a hard link, another case, a short
// name) counts too. When the image cannot be opened, its full path is
// compared as Windows compares names.
bool is_server_file(const std::wstring &path, const server_file &server) {
    if (!server.exists || path.empty()) return false;
    file_identity identity;
    if (identity_of_file(path, &identity))
        return identity.volume == server.identity.volume && identity.index_high == server.identity.index_high &&
               identity.index_low == server.identity.index_low;
    return CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), server.path.c_str(),
                                static_cast<int>(server.path.size()), TRUE) == CSTR_EQUAL;
}

// The file name part of a full path.
std::wstring file_name_of(const std::wstring &path) {
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

long long now_100ns() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return counter.QuadPart / frequency.QuadPart * ticks_per_second +
           counter.QuadPart % frequency.QuadPart * ticks_per_second / frequency.QuadPart;
}

// Takes one look at every process. `looked_at` receives the moment of the
// look: the middle of the call that took it, as every process's times are
// read within it.
bool take_snapshot(std::vector<process_sample> &samples, long long *looked_at) {
    static std::vector<unsigned char> buffer(256 * 1024);
    NTSTATUS status;
    for (;;) {
        ULONG needed = 0;
        long long before = now_100ns();
        status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(system_process_information),
                                          buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        *looked_at = before + (now_100ns() - before) / 2;
        if (status != status_info_length_mismatch) break;
        // The table may grow between the two calls: leave some room.
        buffer.resize(std::max<size_t>(needed + 64 * 1024, buffer.size() * 2));
    }
    if (status < 0) return false;
    samples.clear();
    for (size_t offset = 0;;) {
        const SYSTEM_PROCESS_INFORMATION *entry =
            reinterpret_cast<const SYSTEM_PROCESS_INFORMATION *>(buffer.data() + offset);
        process_sample sample;
        sample.pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId));
        sample.parent_pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->InheritedFromUniqueProcessId));
        sample.create_time = entry->CreateTime.QuadPart;
        sample.cpu_time = static_cast<unsigned long long>(entry->UserTime.QuadPart + entry->KernelTime.QuadPart);
        sample.base_priority = entry->BasePriority;
        sample.working_set = entry->VirtualMemoryCounters.WorkingSetSize;
        int wide_length = static_cast<int>(entry->ImageName.Length / sizeof(WCHAR));
        // The idle process has no name; the shared rule makes it "_".
        sample.name = image_name(narrow(entry->ImageName.Buffer, wide_length), "", "");
        sample.named_like_server = is_server_name(entry->ImageName.Buffer, wide_length);
        samples.push_back(sample);
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
    }
    std::sort(samples.begin(), samples.end(),
              [](const process_sample &a, const process_sample &b) { return a.pid < b.pid; });
    return true;
}

// The class as GetPriorityClass gives it, or from the base priority when
// the process cannot be opened for that. (Wine reports its own class codes
// as the base priority, so the class is asked for first.) The names are the
// Linux tool's: "Low" is the idle class.
std::string priority_class_of(DWORD pid, LONG base_priority) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
        DWORD priority = GetPriorityClass(process);
        CloseHandle(process);
        switch (priority) {
        case IDLE_PRIORITY_CLASS: return "Low";
        case BELOW_NORMAL_PRIORITY_CLASS: return "BelowNormal";
        case NORMAL_PRIORITY_CLASS: return "Normal";
        case ABOVE_NORMAL_PRIORITY_CLASS: return "AboveNormal";
        case HIGH_PRIORITY_CLASS: return "High";
        case REALTIME_PRIORITY_CLASS: return "Realtime";
        default: break;
        }
    }
    if (base_priority <= 4) return "Low";
    if (base_priority <= 6) return "BelowNormal";
    if (base_priority <= 8) return "Normal";
    if (base_priority <= 10) return "AboveNormal";
    if (base_priority <= 15) return "High";
    return "Realtime";
}

// Reads a setting in milliseconds from the environment. Returns false after
// saying what is wrong.
bool setting_ms(const char *name, long long low, long long high, long long *value) {
    const char *text = getenv(name);
    if (text == nullptr) return true;
    if (parse_decimal(text, low, high, value)) return true;
    complain(std::string(name) + " must be a whole number of milliseconds from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + text + "'");
    return false;
}

// The system time in the unit and epoch of a process's creation time.
long long system_time_100ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

long long creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
    return static_cast<long long>((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                  created.dwLowDateTime);
}

// For every process named like the server: whether it runs the server's
// file, and its full image path. Only these are opened, so the check costs
// nothing for the rest of the table.
struct server_check {
    bool same_file = false;
    std::string full_path;  // "" when unreadable
};

server_check check_process(DWORD pid, const server_file &server) {
    server_check check;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return check;
    std::wstring path = image_path(process);
    CloseHandle(process);
    check.same_file = is_server_file(path, server);
    check.full_path = narrow(path.c_str(), static_cast<int>(path.size()));
    return check;
}

int list_processes() {
    long long window_ms = default_sample_ms;
    if (!setting_ms("SRVWARDEN_SAMPLE_MS", 10, 60000, &window_ms)) return 2;

    // Usage is the CPU time a process spends between two looks, one window
    // apart. A process that vanishes between them is simply left out.
    std::vector<process_sample> before, after;
    long long first_look, second_look;
    if (!take_snapshot(before, &first_look)) {
        complain("cannot read the process table");
        return 1;
    }
    Sleep(static_cast<DWORD>(window_ms));
    if (!take_snapshot(after, &second_look)) {
        complain("cannot read the process table");
        return 1;
    }
    unsigned long long elapsed_ns =
        static_cast<unsigned long long>(second_look > first_look ? second_look - first_look : 0) * 100;
    long long now = system_time_100ns();

    server_file server = find_server_file();
    std::vector<server_check> checks(after.size());
    for (size_t i = 0; i < after.size(); i++)
        if (after[i].named_like_server) checks[i] = check_process(after[i].pid, server);

    std::vector<table_row> rows;
    rows.reserve(after.size());
    for (size_t i = 0; i < after.size(); i++) {
        const process_sample &sample = after[i];
        long long usage;
        auto earlier = std::lower_bound(before.begin(), before.end(), sample.pid,
                                        [](const process_sample &then, DWORD pid) { return then.pid < pid; });
        if (earlier != before.end() && earlier->pid == sample.pid && earlier->create_time == sample.create_time) {
            usage = cpu_percent(sample.cpu_time >= earlier->cpu_time ? sample.cpu_time - earlier->cpu_time : 0,
                                elapsed_ns, ticks_per_second);
        } else {
            // Started within the window (or a new process under a reused
            // identifier): its usage over its life so far.
            long long age = now > sample.create_time ? now - sample.create_time : 0;
            usage = cpu_percent(sample.cpu_time, static_cast<unsigned long long>(age) * 100, ticks_per_second);
        }

        identity_facts facts;
        facts.named_like_server = sample.named_like_server;
        facts.same_file = checks[i].same_file;
        if (facts.same_file) {
            // An instance of the server started it, before it: a PID reused
            // by a later process is no parent.
            auto parent = std::lower_bound(after.begin(), after.end(), sample.parent_pid,
                                           [](const process_sample &p, DWORD pid) { return p.pid < pid; });
            if (parent != after.end() && parent->pid == sample.parent_pid && parent->pid != sample.pid) {
                size_t at = static_cast<size_t>(parent - after.begin());
                facts.parent_is_server = checks[at].same_file && parent->create_time < sample.create_time;
            }
        }
        table_row row;
        row.identity = identify(facts);
        row.name = listed_name(row.identity, sample.name, checks[i].full_path);
        row.pid = sample.pid;
        row.priority = priority_class_of(sample.pid, sample.base_priority);
        row.cpu_time = format_cpu_time(sample.cpu_time, ticks_per_second);
        row.usage = usage;
        row.memory_kib = sample.working_set / 1024;
        rows.push_back(row);
    }
    say(format_table(rows));
    if (fflush(stdout) != 0) {
        complain("cannot write the table");
        return 1;
    }
    return 0;
}

std::string system_message(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.' ||
                          text[length - 1] == ' '))
        length--;
    if (length == 0) return "error " + std::to_string(error);
    return std::string(text, length);
}

// What the process open as `process` is, now, to this directory's server:
// named like it, running its file, and not started by an instance of it.
server_identity identity_of(HANDLE process, const server_file &server) {
    std::wstring path = image_path(process);
    std::wstring name = file_name_of(path);
    identity_facts facts;
    facts.named_like_server = is_server_name(name.c_str(), static_cast<int>(name.size()));
    facts.same_file = facts.named_like_server && is_server_file(path, server);
    if (facts.same_file) {
        PROCESS_BASIC_INFORMATION basic;
        ULONG got = 0;
        if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) >= 0) {
            HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                        static_cast<DWORD>(basic.InheritedFromUniqueProcessId));
            if (parent != nullptr) {
                long long parent_created = creation_time(parent);
                facts.parent_is_server = parent_created >= 0 && parent_created < creation_time(process) &&
                                         is_server_file(image_path(parent), server);
                CloseHandle(parent);
            }
        }
    }
    return identify(facts);
}

// Asks the process open as `process` to stop as a console program is asked,
// with Ctrl-C at its console, and waits up to `grace_ms` for it to end.
// Returns false when it cannot be asked (it has no console, or the event
// cannot be sent); standard output is this process's own again either way.
//
// Only one console can be ours at a time: leave our own (the watchdog's, so
// the Ctrl-C never reaches it), join the server's, ignore Ctrl-C ourselves
// (joining resets the handlers) and send it to every process there. The wait
// stays attached, as leaving would reset the handlers again while our Ctrl-C
// may still be on its way to us.
bool ask_to_stop(DWORD pid, HANDLE process, DWORD grace_ms) {
    HANDLE saved_input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE saved_error = GetStdHandle(STD_ERROR_HANDLE);
    bool output_was_console = GetFileType(saved_output) == FILE_TYPE_CHAR;
    fflush(stdout);

    FreeConsole();
    bool asked = false;
    if (AttachConsole(pid)) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            asked = true;
            WaitForSingleObject(process, grace_ms);
        }
        FreeConsole();
    }
    AttachConsole(ATTACH_PARENT_PROCESS);
    // Attaching gives console handles to standard handles that were console
    // ones; a redirected output (terminate.txt) keeps its file.
    if (output_was_console) {
        if (freopen("CONOUT$", "w", stdout) != nullptr) _setmode(_fileno(stdout), _O_BINARY);
    } else {
        SetStdHandle(STD_INPUT_HANDLE, saved_input);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
        SetStdHandle(STD_ERROR_HANDLE, saved_error);
    }
    return asked;
}

int end_process(const std::string &text) {
    long long grace_ms = 3000;
    if (!setting_ms("SRVWARDEN_KILL_GRACE_MS", 0, 60000, &grace_ms)) return 2;

    long long pid;
    if (!parse_decimal(text, 0, 0xffffffffLL, &pid)) {
        say("'" + text + "' is not a process identifier.\r\n");
        return 2;
    }
    std::string name = "Process " + std::to_string(pid);
    // 0 is the idle process and 4 the system's own.
    if (pid == 0 || pid == 4 || pid == static_cast<long long>(GetCurrentProcessId())) {
        say("Refusing to end process " + std::to_string(pid) + ".\r\n");
        return 2;
    }
    // One handle from the check to the end: whatever the identifier comes to
    // name meanwhile, this is the process that was checked.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) {
            say(name + " is not running.\r\n");
            return 0;
        }
        // Without the right to end it (another user's process, most often),
        // say first whether it is ours at all.
        HANDLE look = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        server_identity identity = look == nullptr ? server_identity::this_server : identity_of(look, find_server_file());
        if (look != nullptr) CloseHandle(look);
        std::string refusal = kill_refusal(static_cast<unsigned long long>(pid), identity);
        if (!refusal.empty()) {
            say(refusal);
            return refused_status;
        }
        say(name + " could not be ended: " + system_message(error) + ".\r\n");
        return 1;
    }
    // A process that has ended but is still held open by someone is not
    // running: the wait below succeeds at once.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        CloseHandle(process);
        say(name + " is not running.\r\n");
        return 0;
    }
    std::string refusal = kill_refusal(static_cast<unsigned long long>(pid), identity_of(process, find_server_file()));
    if (!refusal.empty()) {
        CloseHandle(process);
        say(refusal);
        return refused_status;
    }
    std::string how;  // what ended it, for the last line
    if (ask_to_stop(static_cast<DWORD>(pid), process, static_cast<DWORD>(grace_ms))) {
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
            CloseHandle(process);
            say(name + " ended after Ctrl-C.\r\n");
            return 0;
        }
        how = " did not end within " + std::to_string(grace_ms) + " ms of Ctrl-C and was ended with TerminateProcess.\r\n";
    } else {
        how = " could not be sent Ctrl-C and was ended at once with TerminateProcess.\r\n";
    }
    if (!TerminateProcess(process, 1)) {
        DWORD error = GetLastError();
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            CloseHandle(process);
            say(name + " could not be ended: " + system_message(error) + ".\r\n");
            return 1;
        }
    }
    DWORD waited = WaitForSingleObject(process, kill_wait_ms);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
        say(name + " could not be ended: it is still running " + std::to_string(kill_wait_ms) +
            " ms after TerminateProcess.\r\n");
        return 1;
    }
    say(name + how);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Rows end in "\r\n" as written, not translated a second time.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc == 1) return list_processes();
    if (argc == 3 && strcmp(argv[1], "-k") == 0) {
        int status = end_process(argv[2]);
        fflush(stdout);
        return status;
    }
    complain("usage: process.exe [-k PID]");
    return 2;
}
