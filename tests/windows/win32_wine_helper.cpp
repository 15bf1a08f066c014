// wine-helper.exe: small Windows programs the Wine tests of srvwarden.exe
// need beside it.
//   wine-helper.exe hold FILE none|read   opens FILE (creating it) for reading
//                                         and writing, sharing nothing or only
//                                         reading, creates FILE.held and keeps
//                                         it open until ended
//   wine-helper.exe console-mode FILE     appends the console input's mode,
//                                         "input mode 0x...", to FILE and
//                                         writes it to standard output
//   wine-helper.exe set NAME VALUE LINE   runs the command line LINE on this
//                                         console with NAME set to VALUE
//                                         (Wine's registry outranks a value
//                                         from the Unix side) and ends with
//                                         its exit status
//   wine-helper.exe                       the same as console-mode into modes.txt: standing
//                                         in for process.exe, it tells the
//                                         mode of srvwarden.exe's console
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        DWORD share = strcmp(argv[3], "read") == 0 ? FILE_SHARE_READ : 0;
        HANDLE file = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        char marker[MAX_PATH + 8];
        snprintf(marker, sizeof marker, "%s.held", argv[2]);
        HANDLE held = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (held == INVALID_HANDLE_VALUE) return 1;
        CloseHandle(held);
        Sleep(INFINITE);
    }
    if (argc == 5 && strcmp(argv[1], "set") == 0) {
        if (!SetEnvironmentVariableA(argv[2], argv[3])) return 1;
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child;
        if (!CreateProcessA(nullptr, argv[4], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
            return 1;
        WaitForSingleObject(child.hProcess, INFINITE);
        DWORD status = 1;
        GetExitCodeProcess(child.hProcess, &status);
        return static_cast<int>(status);
    }
    if (argc == 1 || (argc == 3 && strcmp(argv[1], "console-mode") == 0)) {
        const char *log_name = argc == 1 ? "modes.txt" : argv[2];
        HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return 1;
        char line[64];
        snprintf(line, sizeof line, "input mode 0x%04lx\r\n", static_cast<unsigned long>(mode));
        FILE *log = fopen(log_name, "ab");
        if (log == nullptr) return 1;
        fputs(line, log);
        fclose(log);
        fputs(line, stdout);
        return 0;
    }
    fputs("usage: wine-helper.exe hold FILE none|read | set NAME VALUE LINE | console-mode FILE\n", stderr);
    return 2;
}
