// process.exe's facts and signals on Windows: one system call for the looks
// at every process, process handles for the hold, Ctrl-C at the server's
// console to ask and TerminateProcess to force.
//
// Both looks of a window come from NtQuerySystemInformation(SystemProcessInformation):
// it reports every process's times without opening the process, which needs
// no rights and, unlike GetProcessTimes on another process, gives real times
// under Wine too. Only the processes named like the server are opened.
//
// Names are converted to the ANSI code page without best fit: a character
// with no exact counterpart becomes '?', which no file name holds, so a
// look-alike never reads as the name it resembles.
#include <windows.h>
#include <winternl.h>
// GetMappedFileNameW from kernel32, not psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "process_system.h"

const char system_stop_request[] = "Ctrl-C";
const char system_force[] = "TerminateProcess";
const char system_forced_verb[] = "ended";
const unsigned long long system_max_pid = 0xffffffffull;

namespace {

constexpr long ticks_per_second = 10000000;  // the system's times count 100 ns
constexpr ULONG system_process_information = 5;
constexpr NTSTATUS status_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004L);

// The volume and file index that name one file, whatever path leads to it.
struct file_identity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
};

bool operator==(const file_identity &a, const file_identity &b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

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

// The full path of the executable of the process open as `process`, or ""
// when it cannot be read.
std::wstring image_path(HANDLE process) {
    wchar_t path[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) return L"";
    return std::wstring(path, length);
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

// The class as GetPriorityClass gives it, or from the base priority when
// the process cannot be opened for that. (Wine reports its own class codes
// as the base priority, so the class is asked for first.) The names are the
// Linux tool's: "Low" is the idle class.
const char *priority_class_of(DWORD pid, LONG base_priority) {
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

// The system time in the unit and epoch of a process's creation time.
long long system_time_100ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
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

// The current directory and its .\map-server.exe, read once per run.
struct server_file {
    std::wstring path;  // full path; "" when it cannot be made
    bool exists = false;
    file_identity identity;
    bool directory_known = false;
    file_identity directory;
};

const server_file &server() {
    static server_file found;
    static bool looked = false;
    if (looked) return found;
    looked = true;
    found.directory_known = identity_of_file(L".", &found.directory);
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(L"map-server.exe", MAX_PATH * 4, path, nullptr);
    if (length == 0 || length >= MAX_PATH * 4) return found;
    found.path.assign(path, length);
    found.exists = identity_of_file(found.path, &found.identity);
    return found;
}

long long as_100ns(const FILETIME &time) {
    return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// A string of the process parameters (RTL_USER_PROCESS_PARAMETERS) of the
// process open as `process` with PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
// the UNICODE_STRING `offset` bytes in, and its image base; "" and nullptr
// when they cannot be read (a process of the other width).
std::wstring parameter_string(HANDLE process, size_t offset, void **image_base = nullptr) {
    std::wstring text;
    PROCESS_BASIC_INFORMATION basic;
    ULONG got = 0;
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS *parameters_at = nullptr;
    UNICODE_STRING string;
    SIZE_T read = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) < 0 ||
        basic.PebBaseAddress == nullptr ||
        !ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) || read != sizeof peb)
        return text;
    // PEB.ImageBaseAddress, which <winternl.h> keeps among its reserved fields.
    if (image_base != nullptr) *image_base = peb.Reserved3[1];
    if ((parameters_at = peb.ProcessParameters) != nullptr &&
        ReadProcessMemory(process, reinterpret_cast<const char *>(parameters_at) + offset, &string, sizeof string,
                          &read) &&
        read == sizeof string && string.Buffer != nullptr && string.Length > 0 && string.Length % 2 == 0) {
        text.resize(string.Length / sizeof(wchar_t));
        if (!ReadProcessMemory(process, string.Buffer, &text[0], string.Length, &read) || read != string.Length)
            text.clear();
    }
    return text;
}

// RTL_USER_PROCESS_PARAMETERS.CurrentDirectory, 0x38 bytes in on 64-bit
// Windows; its ImagePathName, the path the process was started from, is
// written at its creation and never follows a rename.
constexpr size_t current_directory_offset = 0x38;
constexpr size_t image_path_offset = offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName);

// The identity of the file mapped as the image of the process open as
// `process` at `image_base`, through the name the system gives that mapping
// now: where that name follows the file, an image renamed away while it
// runs is found under its new name. Wine names the mapping by the path the
// process was started from, which leads to whatever file is there now.
// False when it cannot be read.
bool running_image_identity(HANDLE process, void *image_base, file_identity *identity) {
    if (image_base == nullptr) return false;
    wchar_t name[MAX_PATH * 4];
    DWORD length = GetMappedFileNameW(process, image_base, name, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4) return false;
    std::wstring native(name, length);
    // A device path ("\Device\HarddiskVolume2\...") opens through the
    // global root; an object manager path ("\??\C:\...") as "\\?\C:\...".
    std::wstring path = native.compare(0, 4, L"\\??\\") == 0 ? L"\\\\?\\" + native.substr(4)
                                                               : L"\\\\?\\GLOBALROOT" + native;
    return identity_of_file(path, identity);
}

// The name-dependent facts of a process named like the server, open as
// `process`: its image path, and how it stands to the server's file. The
// file it runs is told by the mapping of its image where its memory can be
// read, else by its image path; the path it was started from, by its
// process parameters, else by its image path.
void look_at_image(HANDLE process, DWORD pid, process_look *look) {
    std::wstring path = image_path(process);
    look->full_path = narrow(path.c_str(), static_cast<int>(path.size()));
    const server_file &file = server();
    auto server_file_is = [&file](const file_identity &identity) {
        return file.exists && identity == file.identity ? file_fact::yes : file_fact::no;
    };
    std::wstring started_from = path;
    file_fact runs = file_fact::unknown;
    HANDLE memory = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (memory != nullptr) {
        void *image_base = nullptr;
        std::wstring parameter = parameter_string(memory, image_path_offset, &image_base);
        if (!parameter.empty()) started_from = parameter;
        file_identity running;
        if (running_image_identity(memory, image_base, &running)) runs = server_file_is(running);
        CloseHandle(memory);
    }
    if (runs == file_fact::unknown && !path.empty()) {
        file_identity at_path;
        if (identity_of_file(path, &at_path)) runs = server_file_is(at_path);
    }
    bool started_here = !file.path.empty() && !started_from.empty() &&
                        CompareStringOrdinal(started_from.c_str(), static_cast<int>(started_from.size()),
                                             file.path.c_str(), static_cast<int>(file.path.size()),
                                             TRUE) == CSTR_EQUAL;
    look->use = server_file_use_of(runs, started_here);
}

// Reads the whole table, sorted by identifier, into `looks`; only the times
// unless `whole`. The moment of the look is the middle of the call that took
// it, as every process's times are read within it.
bool take_snapshot(bool whole, std::vector<process_look> *looks) {
    static std::vector<unsigned char> buffer(256 * 1024);
    NTSTATUS status;
    long long looked_at;
    for (;;) {
        ULONG needed = 0;
        long long before = now_100ns();
        status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(system_process_information),
                                          buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        looked_at = before + (now_100ns() - before) / 2;
        if (status != status_info_length_mismatch) break;
        // The table may grow between the two calls: leave some room.
        buffer.resize(std::max<size_t>(needed + 64 * 1024, buffer.size() * 2));
    }
    if (status < 0) return false;
    long long now = system_time_100ns();
    looks->clear();
    for (size_t offset = 0;;) {
        const SYSTEM_PROCESS_INFORMATION *entry =
            reinterpret_cast<const SYSTEM_PROCESS_INFORMATION *>(buffer.data() + offset);
        process_look look;
        look.pid = reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId);
        look.parent = reinterpret_cast<ULONG_PTR>(entry->InheritedFromUniqueProcessId);
        look.start_time = static_cast<unsigned long long>(entry->CreateTime.QuadPart);
        look.cpu_ticks = static_cast<unsigned long long>(entry->UserTime.QuadPart + entry->KernelTime.QuadPart);
        long long age = now - entry->CreateTime.QuadPart;
        look.age_ns = static_cast<unsigned long long>(age > 0 ? age : 0) * 100;
        look.seen_ns = looked_at * 100;
        if (whole) {
            look.memory_kib = entry->VirtualMemoryCounters.WorkingSetSize / 1024;
            int wide_length = static_cast<int>(entry->ImageName.Length / sizeof(WCHAR));
            look.image_name = narrow(entry->ImageName.Buffer, wide_length);
            look.named_like_server = is_server_name(entry->ImageName.Buffer, wide_length);
            look.priority = priority_class_of(static_cast<DWORD>(look.pid), entry->BasePriority);
        }
        looks->push_back(look);
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
    }
    std::sort(looks->begin(), looks->end(),
              [](const process_look &a, const process_look &b) { return a.pid < b.pid; });
    return true;
}

// A whole look at the process open as `process`, from the process itself.
bool look_through(HANDLE process, unsigned long long pid, process_look *look) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
    *look = process_look();
    look->pid = pid;
    look->start_time = static_cast<unsigned long long>(as_100ns(created));
    look->cpu_ticks = static_cast<unsigned long long>(as_100ns(kernel) + as_100ns(user));
    long long age = system_time_100ns() - as_100ns(created);
    look->age_ns = static_cast<unsigned long long>(age > 0 ? age : 0) * 100;
    look->seen_ns = now_100ns() * 100;
    PROCESS_BASIC_INFORMATION basic;
    ULONG got = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) >= 0)
        look->parent = static_cast<unsigned long long>(basic.InheritedFromUniqueProcessId);
    std::wstring path = image_path(process);
    std::wstring name = file_name_of(path);
    look->image_name = narrow(name.c_str(), static_cast<int>(name.size()));
    look->named_like_server = is_server_name(name.c_str(), static_cast<int>(name.size()));
    look->priority = priority_class_of(static_cast<DWORD>(pid), 0);
    if (look->named_like_server) look_at_image(process, static_cast<DWORD>(pid), look);
    return true;
}

// The current directory of another process, from its process parameters.
// "" when it cannot be read: no right to read its memory, or a process of
// the other width.
std::wstring current_directory_of(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return L"";
    std::wstring directory = parameter_string(process, current_directory_offset);
    CloseHandle(process);
    return directory;
}

// Every process on the console we are attached to, ourselves included.
std::vector<DWORD> console_processes() {
    std::vector<DWORD> pids(64);
    for (;;) {
        DWORD count = GetConsoleProcessList(pids.data(), static_cast<DWORD>(pids.size()));
        if (count == 0) return {};
        if (count <= pids.size()) {
            pids.resize(count);
            return pids;
        }
        pids.resize(count + 16);
    }
}

// Whether every process on the attached console is the server `server`, one
// of its descendants (started after it) or this process: only then does
// Ctrl-C there reach nothing else.
bool alone_on_console(const process_look &server_look) {
    std::vector<DWORD> attached = console_processes();
    if (attached.empty()) return false;
    std::vector<process_look> table;
    if (!take_snapshot(false, &table)) return false;
    auto find = [&table](unsigned long long pid) -> const process_look * {
        auto at = std::lower_bound(table.begin(), table.end(), pid,
                                   [](const process_look &p, unsigned long long id) { return p.pid < id; });
        return at != table.end() && at->pid == pid ? &*at : nullptr;
    };
    for (DWORD pid : attached) {
        if (pid == server_look.pid || pid == GetCurrentProcessId()) continue;
        // Up its parents, each started before its child, to the server.
        const process_look *step = find(pid);
        bool descends = false;
        for (int depth = 0; step != nullptr && depth < 64 && !descends; depth++) {
            const process_look *parent = find(step->parent);
            if (parent == nullptr || parent->start_time > step->start_time) break;
            descends = parent->pid == server_look.pid && parent->start_time == server_look.start_time;
            step = parent;
        }
        if (!descends) return false;
    }
    return true;
}

}  // namespace

long long system_monotonic_ns() { return now_100ns() * 100; }

void system_sleep_ms(long long milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

long system_cpu_ticks_per_second() { return ticks_per_second; }

bool system_look_at_processes(bool whole, std::vector<process_look> *looks, std::string *why) {
    if (!take_snapshot(whole, looks)) {
        *why = "NtQuerySystemInformation failed";
        return false;
    }
    if (!whole) return true;
    for (process_look &look : *looks) {
        if (!look.named_like_server) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(look.pid));
        if (process == nullptr) continue;
        look_at_image(process, static_cast<DWORD>(look.pid), &look);
        CloseHandle(process);
    }
    return true;
}

bool system_in_another_server_directory(const process_look &look) {
    const server_file &file = server();
    std::wstring directory = current_directory_of(static_cast<DWORD>(look.pid));
    file_identity there_directory, there_file;
    if (directory.empty() || !file.directory_known || !identity_of_file(directory, &there_directory) ||
        there_directory == file.directory)
        return false;
    if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
    if (!identity_of_file(directory + L"map-server.exe", &there_file)) return false;
    if (look.use == server_file_use::same_file) return file.exists && there_file == file.identity;
    // Replaced here: the file it runs may be there under that name (a hard link).
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(look.pid));
    if (process == nullptr) return false;
    void *image_base = nullptr;
    parameter_string(process, image_path_offset, &image_base);
    file_identity running;
    bool there_runs = running_image_identity(process, image_base, &running) && running == there_file;
    CloseHandle(process);
    return there_runs;
}

bool system_look_at(unsigned long long pid, process_look *look) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    bool looked = WaitForSingleObject(process, 0) != WAIT_OBJECT_0 && look_through(process, pid, look);
    CloseHandle(process);
    return looked;
}

hold_result system_hold(unsigned long long pid, held_process *held, std::string *why) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return hold_result::not_running;
        *why = system_message(error);
        return hold_result::failed;
    }
    held->pid = pid;
    held->handle = reinterpret_cast<intptr_t>(process);
    return hold_result::held;
}

void system_release(held_process *held) {
    if (held->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(held->handle));
    held->handle = -1;
}

bool system_look_at_held(const held_process &held, process_look *look) {
    HANDLE process = reinterpret_cast<HANDLE>(held.handle);
    return WaitForSingleObject(process, 0) != WAIT_OBJECT_0 && look_through(process, held.pid, look);
}

// A process that has ended but is still held open by someone has ended too:
// the wait succeeds at once.
bool system_ended_within(const held_process &held, long long milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(held.handle), static_cast<DWORD>(milliseconds)) ==
           WAIT_OBJECT_0;
}

// Ctrl-C goes to every process on a console, so it is sent only when the
// server is alone there with its own children (and this process); a server
// sharing the watchdog's console (started with "start /b", or by a batch in
// it) is ended at once instead, or the watchdog would be ended with it.
//
// Only one console can be ours at a time: leave our own (the watchdog's, so
// the Ctrl-C never reaches it), join the server's, ignore Ctrl-C ourselves
// (joining resets the handlers) and send it there. The wait for the server
// stays attached, as leaving would reset the handlers again while our Ctrl-C
// may still be on its way to us. Standard output is this process's own
// again either way.
ask_result system_ask_to_stop(const held_process &held, long long grace_ms, std::string *why) {
    HANDLE process = reinterpret_cast<HANDLE>(held.handle);
    process_look server_look;
    if (!look_through(process, held.pid, &server_look)) return ask_result::gone;
    HANDLE saved_input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE saved_error = GetStdHandle(STD_ERROR_HANDLE);
    bool output_was_console = GetFileType(saved_output) == FILE_TYPE_CHAR;
    fflush(stdout);

    FreeConsole();
    ask_result asked = ask_result::cannot_ask;
    why->clear();
    if (AttachConsole(static_cast<DWORD>(held.pid))) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        if (!alone_on_console(server_look)) {
            *why = " (its console holds other processes too)";
        } else if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            asked = ask_result::asked;
            WaitForSingleObject(process, static_cast<DWORD>(grace_ms));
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

bool system_force_stop(const held_process &held, std::string *why) {
    if (TerminateProcess(reinterpret_cast<HANDLE>(held.handle), 1)) return true;
    *why = system_message(GetLastError());
    return false;
}

// 0 is the idle process and 4 the system's own.
bool system_reserved_pid(unsigned long long pid) {
    return pid == 0 || pid == 4 || pid == GetCurrentProcessId();
}

// Rows end in "\r\n" as written, not translated a second time.
void system_prepare_output() { _setmode(_fileno(stdout), _O_BINARY); }
