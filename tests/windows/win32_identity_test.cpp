// Which process our Windows process.exe takes for this directory's server,
// and what -k agrees to end: copies and links of the test binary, named
// map-server.exe here and elsewhere, or named like it in other scripts, run
// as helpers beside it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "win32_helpers.h"

namespace {

// One parsed row of process.exe's listing: its name field and its PID.
struct listed {
    std::string name;
    DWORD pid;
};

// The rows of a table, in order.
std::vector<listed> rows_of(const std::string &table) {
    // A row starts at the text's start or after \n. It holds a space-free name, a PID, a
    // space-free field, an h:mm:ss time, two numbers, then a space and \r. The \n before a row is
    // consumed but the one after is not, so back-to-back rows all match. Because the name is \S+,
    // the expected full paths below turn spaces into underscores.
    static const std::regex pattern(R"((?:^|\n)(\S+) (\d+) \S+ \d+:\d\d:\d\d \d+ \d+ \r)");
    std::vector<listed> rows;
    for (std::sregex_iterator it(table.begin(), table.end(), pattern), end; it != end; ++it)
        rows.push_back({(*it)[1].str(), static_cast<DWORD>(std::stoul((*it)[2].str()))});
    return rows;
}

// Gives the name of the first row with that PID, or a marker that stands out in a failed
// expectation.
std::string name_of(const std::vector<listed> &rows, DWORD pid) {
    for (const listed &row : rows)
        if (row.pid == pid) return row.name;
    return "(not listed)";
}

// Ten characters outside ASCII before .exe; the listing is expected to show each as a question
// mark, as the cases below spell out.
const wchar_t full_width_name[] = L"\uFF4D\uFF41\uFF50\uFF0D\uFF53\uFF45\uFF52\uFF56\uFF45\uFF52.exe";
// A hyphen code point other than ASCII '-', expected in the listing as map?server.exe.
const wchar_t unicode_hyphen_name[] = L"map\u2010server.exe";

// Widens byte by byte, so only ASCII text keeps its meaning.
std::wstring widened(const std::string &text) { return std::wstring(text.begin(), text.end()); }

class ServerIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        directory = enter_temp_directory();
        // Set in this process's environment, which process.exe inherits through run_captured;
        // removed again in TearDown.
        SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", "200");
        test_binary = widened(own_directory() + "windows_tests.exe");
        // This directory's server, the file the tests compare other processes against; hard links
        // made by place point at it.
        ASSERT_TRUE(CopyFileW(test_binary.c_str(), L"map-server.exe", FALSE));
        ASSERT_TRUE(CreateDirectoryW(L"elsewhere", nullptr));
        // Recorded first so that it is removed last, after anything placed inside it.
        made.push_back(L"elsewhere");
    }

    void TearDown() override {
        // Helpers are ended first, so no running image keeps its file from being deleted.
        for (PROCESS_INFORMATION &helper : helpers) stop_helper(helper);
        for (DWORD pid : others) {
            // The helpers' children have no handle here, so they are opened by PID; one that is
            // already gone fails to open and is skipped.
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (process == nullptr) continue;
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
        // Reverse order removes the files in a directory before the directory itself. DeleteFileW
        // fails on a directory, which then goes to RemoveDirectoryW.
        for (auto file = made.rbegin(); file != made.rend(); ++file)
            if (!DeleteFileW(file->c_str())) RemoveDirectoryW(file->c_str());
        SetEnvironmentVariableA("SRVWARDEN_SAMPLE_MS", nullptr);
        leave_temp_directory(directory);
    }

    // Places a copy (or a hard link) of the test binary at `path`.
    bool place(const std::wstring &path, bool link = false) {
        // Recorded before it is made, so even a failed place gets a clean-up attempt.
        made.push_back(path);
        // Links to map-server.exe in the current directory, so both names share that file's
        // contents.
        if (link) return CreateHardLinkW(path.c_str(), L"map-server.exe", nullptr) != 0;
        return CopyFileW(test_binary.c_str(), path.c_str(), FALSE) != 0;
    }

    // Starts the program at `path` as helper `mode`, in directory `where`
    // (this one when empty); its PID, or 0.
    DWORD start(const std::string &mode, const std::wstring &path, const std::wstring &where = L"") {
        // Quoted so a path with spaces stays one argument. The mode reaches the child through the
        // inherited environment and is set only for this call.
        std::wstring line = L"\"" + path + L"\"";
        SetEnvironmentVariableA("SRVWARDEN_TEST_HELPER", mode.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION helper = {};
        // No console, as start_helper: -k's Ctrl-C must not reach this test.
        if (!CreateProcessW(path.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                            where.empty() ? nullptr : where.c_str(), &startup, &helper))
            helper.hProcess = nullptr;
        SetEnvironmentVariableA("SRVWARDEN_TEST_HELPER", nullptr);
        // Kept even on failure, with hProcess null, which stop_helper skips.
        helpers.push_back(helper);
        return helper.hProcess != nullptr ? helper.dwProcessId : 0;
    }

    // The child a "parent:child.pid" helper started, once it has written its
    // PID (kept for clean-up); 0 when none came within 10 seconds.
    DWORD started_child() {
        DWORD child = 0;
        // Polls every 100 ms, up to 100 times. Until the file exists, read_file gives an empty
        // string and atol gives 0, so the loop goes on.
        for (int waited = 0; child == 0 && waited < 100; waited++) {
            Sleep(100);
            child = static_cast<DWORD>(atol(read_file("child.pid").c_str()));
        }
        if (child != 0) others.push_back(child);
        return child;
    }

    bool running(DWORD pid) {
        // Knows only processes started through start; any other PID counts as not running.
        for (PROCESS_INFORMATION &helper : helpers)
            if (helper.dwProcessId == pid) return WaitForSingleObject(helper.hProcess, 0) == WAIT_TIMEOUT;
        return false;
    }

    program_result run_tool(const std::string &arguments) {
        // arguments must begin with its own space. The command line starts with the bare program
        // name, while the program itself comes from the test binary's directory.
        return run_captured(own_directory() + "process.exe", "process.exe" + arguments);
    }

    std::string directory;
    std::wstring test_binary;
    std::vector<std::wstring> made;  // files and directories to remove, in order of making
    std::vector<PROCESS_INFORMATION> helpers;
    std::vector<DWORD> others;  // processes the helpers started
};

}  // namespace

TEST_F(ServerIdentity, OnlyTheExecutableOfThisDirectoryIsListedAsTheServer) {
    ASSERT_TRUE(place(L"elsewhere\\map-server.exe"));
    ASSERT_TRUE(place(L"elsewhere\\linked"));
    ASSERT_TRUE(CreateDirectoryW(L"linked", nullptr));
    made.push_back(L"linked");
    ASSERT_TRUE(place(L"linked\\map-server.exe", true));
    ASSERT_TRUE(place(full_width_name));
    ASSERT_TRUE(place(unicode_hyphen_name));
    std::wstring here = widened(directory) + L"\\";

    struct identity_case {
        const char *what;
        std::wstring program;
        std::string expected;  // "" for the full path of `program`
    };
    // The other directory's server starts first, so it has the lower PID.
    const identity_case cases[] = {
        {"another directory's server", here + L"elsewhere\\map-server.exe", ""},
        {"this directory's server", here + L"map-server.exe", "map-server.exe"},
        {"a hard link to it elsewhere", here + L"linked\\map-server.exe", "map-server.exe"},
        {"full-width look-alike", here + full_width_name, "\?\?\?\?\?\?\?\?\?\?.exe"},
        {"Unicode hyphen look-alike", here + unicode_hyphen_name, "map?server.exe"},
        {"another program", here + L"elsewhere\\linked", "linked"},
    };
    std::vector<DWORD> pids;
    for (const identity_case &c : cases) {
        pids.push_back(start("idle", c.program));
        ASSERT_NE(pids.back(), 0u) << c.what;
    }
    // With no arguments the tool prints the listing that rows_of parses from r.out.
    program_result r = run_tool("");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<listed> rows = rows_of(r.out);
    for (size_t i = 0; i < pids.size(); i++) {
        std::string expected = cases[i].expected;
        // Another directory's server is expected under its full path, with every space turned into
        // an underscore.
        if (expected.empty()) {
            // The full path, as a file name: "C:\...\elsewhere\map-server.exe".
            expected = std::regex_replace(directory + "\\elsewhere\\map-server.exe", std::regex(" "), "_");
        }
        EXPECT_EQ(name_of(rows, pids[i]), expected) << cases[i].what << "\n" << r.out;
    }
}

TEST_F(ServerIdentity, AChildOfTheServerIsListedApartAndTheBusiestInstanceFirst) {
    std::wstring server = widened(directory) + L"\\map-server.exe";
    DWORD idle = start("idle", server);
    DWORD parent = start("parent:child.pid", server);
    DWORD busy = start("spin", server);
    ASSERT_NE(idle, 0u);
    ASSERT_NE(parent, 0u);
    ASSERT_NE(busy, 0u);
    // The parent's child runs the same binary; it must be listed as the server's child, not as a
    // server.
    DWORD child = started_child();
    ASSERT_NE(child, 0u);
    Sleep(500);  // the spinning one's usage since its start counts too

    program_result r = run_tool("");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<listed> rows = rows_of(r.out);
    ASSERT_GE(rows.size(), 3u) << r.out;
    // Rows are expected busiest first, so the spinning instance leads.
    EXPECT_EQ(rows[0].name, "map-server.exe");
    EXPECT_EQ(rows[0].pid, busy) << r.out;
    EXPECT_EQ(name_of(rows, idle), "map-server.exe");
    EXPECT_EQ(name_of(rows, parent), "map-server.exe");
    EXPECT_EQ(name_of(rows, child), "map-server.exe(child)") << r.out;
}

TEST_F(ServerIdentity, KillEndsThisDirectorysServerAndRefusesEverythingElse) {
    ASSERT_TRUE(place(L"elsewhere\\map-server.exe"));
    ASSERT_TRUE(place(full_width_name));
    std::wstring here = widened(directory) + L"\\";
    DWORD parent = start("parent:child.pid", here + L"map-server.exe");
    ASSERT_NE(parent, 0u);
    DWORD child = started_child();
    ASSERT_NE(child, 0u);

    struct refused_case {
        const char *what;
        DWORD pid;
        const char *reason;
    };
    const char not_ours[] = "not this directory's map-server.exe.";
    const refused_case cases[] = {
        {"another directory's server", start("idle", here + L"elsewhere\\map-server.exe"), not_ours},
        {"a look-alike", start("idle", here + full_width_name), not_ours},
        {"another program", start("idle", test_binary), not_ours},
        {"a child of the server", child, "a child of this directory's map-server.exe, not the server."},
    };
    // Every refusal must print the same line apart from the reason, and exit with status 2.
    for (const refused_case &c : cases) {
        ASSERT_NE(c.pid, 0u) << c.what;
        std::string pid = std::to_string(c.pid);
        program_result r = run_tool(" -k " + pid);
        EXPECT_EQ(r.out, "Refusing to end process " + pid + ": it is " + c.reason + "\r\n") << c.what;
        EXPECT_EQ(r.status, 2) << c.what;
    }
    for (const refused_case &c : cases) {
        if (c.pid == child) {
            // The child is not among helpers, so running cannot see it; it is checked through a
            // handle of its own.
            HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, child);
            ASSERT_NE(process, nullptr);
            EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.what << " was ended";
            CloseHandle(process);
        } else {
            EXPECT_TRUE(running(c.pid)) << c.what << " was ended";
        }
    }

    // The parent has no console, and the expected output says Ctrl-C could not be sent and
    // TerminateProcess ended it.
    program_result r = run_tool(" -k " + std::to_string(parent));
    EXPECT_EQ(r.out, "Process " + std::to_string(parent) +
                         " could not be sent Ctrl-C and was ended at once with TerminateProcess.\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(running(parent));
}

TEST_F(ServerIdentity, AHardLinkRunInADirectoryOfItsOwnIsThatDirectorysServer) {
    ASSERT_TRUE(CreateDirectoryW(L"linked", nullptr));
    made.push_back(L"linked");
    ASSERT_TRUE(place(L"linked\\map-server.exe", true));
    std::wstring here = widened(directory) + L"\\";
    // Started with linked as its working directory, the hard link counts as that directory's
    // server. From here it is listed by full path, and -k refuses it.
    DWORD theirs = start("idle", here + L"linked\\map-server.exe", here + L"linked");
    DWORD ours = start("idle", here + L"map-server.exe");
    ASSERT_NE(theirs, 0u);
    ASSERT_NE(ours, 0u);

    program_result r = run_tool("");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<listed> rows = rows_of(r.out);
    EXPECT_EQ(name_of(rows, ours), "map-server.exe") << r.out;
    EXPECT_EQ(name_of(rows, theirs), std::regex_replace(directory + "\\linked\\map-server.exe", std::regex(" "), "_"))
        << r.out;
    r = run_tool(" -k " + std::to_string(theirs));
    EXPECT_EQ(r.out, "Refusing to end process " + std::to_string(theirs) + ": it is not this directory's map-server.exe.\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(running(theirs));
}

// The upgrade in place Windows allows: a running program's file cannot be
// replaced, but it can be renamed, and the new build put in its place. The
// old build stays this directory's server, and -k ends it; another
// directory's server upgraded the same way stays that directory's.
TEST_F(ServerIdentity, AServerWhoseFileWasRenamedAwayForANewBuildStaysItsDirectorysServer) {
    ASSERT_TRUE(place(L"elsewhere\\map-server.exe"));
    std::wstring here = widened(directory) + L"\\";
    const struct upgrade_case {
        const char *what;
        std::wstring where;  // its server directory
        std::string expected;
        std::string killed;  // what -k says
    } cases[] = {
        {"this directory's server", here, "map-server.exe",
         " could not be sent Ctrl-C and was ended at once with TerminateProcess.\r\n"},
        {"another directory's server", here + L"elsewhere\\",
         std::regex_replace(directory + "\\elsewhere\\map-server.exe", std::regex(" "), "_"),
         ": it is not this directory's map-server.exe.\r\n"},
    };
    std::vector<DWORD> pids;
    for (const upgrade_case &c : cases) {
        // Each server runs from its own directory as working directory, and is renamed to
        // map-server.old while it runs.
        pids.push_back(start("idle", c.where + L"map-server.exe", c.where));
        ASSERT_NE(pids.back(), 0u) << c.what;
        std::wstring server = c.where + L"map-server.exe", old = c.where + L"map-server.old";
        ASSERT_TRUE(MoveFileW(server.c_str(), old.c_str())) << c.what;
        made.push_back(old);
    }
    // Before the new build is in place, and after.
    for (bool new_build : {false, true}) {
        for (const upgrade_case &c : cases) {
            std::wstring server = c.where + L"map-server.exe";
            if (new_build) {
                ASSERT_TRUE(CopyFileW(test_binary.c_str(), server.c_str(), FALSE));
            }
        }
        program_result r = run_tool("");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<listed> rows = rows_of(r.out);
        for (size_t i = 0; i < pids.size(); i++)
            EXPECT_EQ(name_of(rows, pids[i]), cases[i].expected) << cases[i].what << ", new build " << new_build;
    }
    for (size_t i = 0; i < pids.size(); i++) {
        std::string pid = std::to_string(pids[i]);
        program_result r = run_tool(" -k " + pid);
        // Only the first case is this directory's server; it alone is ended, with status 0.
        bool ours = i == 0;
        // killed holds the text after the PID, so the chosen prefix and it make up the whole line.
        EXPECT_EQ(r.out, (ours ? "Process " : "Refusing to end process ") + pid + cases[i].killed) << cases[i].what;
        EXPECT_EQ(r.status, ours ? 0 : 2) << cases[i].what;
        EXPECT_EQ(running(pids[i]), !ours) << cases[i].what;
    }
}
