// The platform layer on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform.h"

// --- Console ---------------------------------------------------------------

static HANDLE console = INVALID_HANDLE_VALUE;
static bool console_tried = false;

// The console's input, and its mode before srvwarden changed it.
static HANDLE console_input = INVALID_HANDLE_VALUE;
static DWORD input_mode_before = 0;
static bool input_mode_changed = false;

static void restore_input_mode() {
    // Without ENABLE_EXTENDED_FLAGS the QuickEdit and insert bits would be
    // left as they are.
    if (input_mode_changed) SetConsoleMode(console_input, input_mode_before | ENABLE_EXTENDED_FLAGS);
    input_mode_changed = false;
}

// Ctrl-C, Ctrl-Break and the closing of the window end the program by the
// system's own handler, which runs after this one.
static BOOL WINAPI restore_on_console_event(DWORD) {
    restore_input_mode();
    return FALSE;
}

// A console in QuickEdit mode enters selection mode on a click, and while it
// is in it every write to it waits: a click in the window would stop the
// watching. QuickEdit (and insert mode, which goes with it) is off for as
// long as srvwarden runs, and back as it was when it ends.
static void hold_console_input() {
    console_input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (console_input == INVALID_HANDLE_VALUE || !GetConsoleMode(console_input, &input_mode_before)) return;
    const DWORD off = ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
    DWORD mode = (input_mode_before | ENABLE_EXTENDED_FLAGS) & ~off;
    if (!SetConsoleMode(console_input, mode)) return;
    input_mode_changed = true;
    SetConsoleCtrlHandler(restore_on_console_event, TRUE);
}

int platform_console_put(char c) {
    if (!console_tried) {
        console_tried = true;
        hold_console_input();
        // The console itself, not standard output: a redirected srvwarden
        // still writes to its console. Not inheritable: the commands it runs
        // get the console through their standard handles instead.
        console = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    }
    if (console == INVALID_HANDLE_VALUE) return -1;
    DWORD written = 0;
    if (!WriteConsoleA(console, &c, 1, &written, nullptr)) return -1;
    return written == 1 ? 0 : -1;
}

// --- Environment -----------------------------------------------------------

// The block is taken once and kept for the whole run. The program never
// changes its environment, so the first look is the environment it started
// with.
static const char *environment_block = nullptr;

const char *platform_environment_entry(int index) {
    if (index < 0) return nullptr;
    if (environment_block == nullptr) {
        environment_block = GetEnvironmentStringsA();
        if (environment_block == nullptr) return nullptr;
    }
    // "NAME=value\0NAME=value\0...\0". Entries that begin with '=' ("=C:=C:\dir",
    // "=ExitCode=...") are the system's per-drive directories and the like,
    // not variables, and are skipped.
    int seen = 0;
    for (const char *entry = environment_block; *entry != '\0';) {
        size_t length = strlen(entry);
        if (entry[0] != '=') {
            if (seen == index) return entry;
            seen++;
        }
        entry += length + 1;
    }
    return nullptr;
}

const char *platform_default_interpreter() {
    static char path[MAX_PATH + 16];
    static bool looked = false;
    static bool found = false;
    if (!looked) {
        looked = true;
        static const char name[] = "\\cmd.exe";
        UINT length = GetSystemDirectoryA(path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            memcpy(path + length, name, sizeof name);
            found = true;
        }
    }
    return found ? path : nullptr;
}

// --- Processes -------------------------------------------------------------

int platform_file_exists(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}

int platform_run_program(const char *program, const char *command_line) {
    // CreateProcessA may write into the command line, so it gets a copy.
    // 32767 characters is the most a Windows command line can hold.
    static char line[32768];
    size_t length = strlen(command_line);
    if (length >= sizeof line) return -1;
    memcpy(line, command_line, length + 1);

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    // The program is named on its own and the line carries no program name:
    // the interpreter gets exactly the line, leading space and all. Handles
    // are inherited, so it runs on the watchdog's console and standard handles.
    if (!CreateProcessA(program, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return -1;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 0;
    int result = GetExitCodeProcess(child.hProcess, &status) ? static_cast<int>(status) : -1;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return result;
}

// Kept open for the whole run: closing it would give the lock up.
static HANDLE lock = INVALID_HANDLE_VALUE;

// A named object each srvwarden holds beside the lock file, named after the
// directory, which tells a lock file held by another srvwarden from one that
// another program (a scanner, an editor) has open. The system removes it
// when the last handle goes, however the process ends.
static HANDLE lock_marker = nullptr;

static void marker_name(char *name, size_t capacity) {
    // FNV-1a over the full path of the current directory, letters folded to
    // upper case as the file system folds them.
    char directory[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) length = 0;
    uint64_t hash = 14695981039346656037ull;
    for (DWORD i = 0; i < length; i++) {
        char c = directory[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    snprintf(name, capacity, "srvwarden-directory-%016llx", static_cast<unsigned long long>(hash));
}

platform_lock_result platform_lock_file(const char *name) {
    char marker[64];
    marker_name(marker, sizeof marker);
    // Opened without sharing: while srvwarden runs, every other open of the
    // file fails, and the system closes the handle however the process ends.
    // No security attributes, so the handle is not inherited by the commands
    // (and through them the server) started later.
    HANDLE file =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A read-only file left behind: opening it for reading alone locks it as well.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, marker);
            if (other == nullptr) return LOCK_IN_USE;
            CloseHandle(other);
            return LOCK_HELD;
        }
        DWORD attributes = GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return LOCK_NOT_A_FILE;
        return LOCK_UNAVAILABLE;
    }
    lock = file;
    lock_marker = CreateMutexA(nullptr, FALSE, marker);
    return LOCK_TAKEN;
}

void platform_exit(int status) {
    restore_input_mode();
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    console = INVALID_HANDLE_VALUE;
    exit(status);
}

// --- The files the commands write ---------------------------------------------

// Files are opened as themselves: a symbolic link or other reparse point at
// the name is not followed.
static HANDLE open_as_itself(const char *name, DWORD access) {
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

static int identity_of(HANDLE file, platform_identity *identity, DWORD *attributes) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return -1;
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity->modified = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                              info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic;
    identity->changed = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                            ? static_cast<int64_t>(basic.ChangeTime.QuadPart)
                            : 0;
    if (attributes != nullptr) *attributes = info.dwFileAttributes;
    return 0;
}

int platform_remove_file(const char *name) {
    // DeleteFile removes a link itself and never a directory. A file another
    // program holds open without sharing its deletion, or a read-only one,
    // stays.
    if (DeleteFileA(name)) return 0;
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
}

int platform_file_identity(const char *name, platform_identity *identity) {
    // Asking for the attributes alone, which any sharing allows.
    HANDLE file = open_as_itself(name, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return -1;
    int result = identity_of(file, identity, nullptr);
    CloseHandle(file);
    return result;
}

// --- The process list file --------------------------------------------------

static FILE *list_file = nullptr;

int platform_list_open(const char *name) {
    HANDLE file = open_as_itself(name, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return -1;
    // A directory, or a link, is a file that cannot be opened, as on POSIX.
    platform_identity identity;
    DWORD attributes = 0;
    if (identity_of(file, &identity, &attributes) != 0 ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(file);
        return -1;
    }
    // Read through the runtime, "rb": no translation of line ends, no end at
    // a ^Z. Once the descriptor owns the handle, closing it closes both.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(file);
        return -1;
    }
    list_file = _fdopen(fd, "rb");
    if (list_file == nullptr) {
        _close(fd);
        return -1;
    }
    return 0;
}

int platform_list_seek_end() { return _fseeki64(list_file, 0, SEEK_END); }

int platform_list_seek_start() { return _fseeki64(list_file, 0, SEEK_SET); }

int64_t platform_list_position() { return static_cast<int64_t>(_ftelli64(list_file)); }

int platform_list_read(char *buffer, int32_t size) {
    if (size <= 0) return 0;
    return static_cast<int>(fread(buffer, static_cast<size_t>(size), 1, list_file));
}

void platform_list_close() {
    if (list_file != nullptr) fclose(list_file);
    list_file = nullptr;
}

int platform_list_identity(platform_identity *identity) {
    if (list_file == nullptr) return -1;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(list_file)));
    if (file == INVALID_HANDLE_VALUE) return -1;
    return identity_of(file, identity, nullptr);
}

// --- Time ----------------------------------------------------------------

int platform_local_time(platform_time *now) {
    // The system applies the zone and daylight-saving rules itself, for any
    // year: no 32-bit count of seconds stands in between.
    SYSTEMTIME local;
    GetLocalTime(&local);
    now->year = local.wYear;
    now->month = local.wMonth;
    now->day = local.wDay;
    now->hour = local.wHour;
    now->minute = local.wMinute;
    return 0;
}

void platform_sleep(uint64_t milliseconds) {
    // Sleep takes a 32-bit count, and Sleep(INFINITE) would never return:
    // longer times are slept in pieces just short of it.
    const uint64_t longest_piece = INFINITE - 1;
    while (milliseconds > 0) {
        DWORD piece = static_cast<DWORD>(milliseconds < longest_piece ? milliseconds : longest_piece);
        Sleep(piece);
        milliseconds -= piece;
    }
}
