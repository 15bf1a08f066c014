/*
 * Checks how the process list is captured and scanned. capture_process_list removes the old
 * process.txt, runs the list command through the interpreter, reads the file into a buffer and
 * closes it. scan_process_list then searches the buffer for the server's row, reading further
 * pieces while the list is longer than the buffer. Both the fake platform's records and the
 * scanner's globals outlive a call, so each case resets both first. Each failure ends the program
 * with its own status and exact message.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../watchdog/watchdog.h"
#include "../fake_platform.h"

// The scanner's globals (scan_state, process_id, the buffer size) outlive a test, so they are
// reset before it and again after it.
class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_reset();
        reset_scanner();
    }
    void TearDown() override { reset_scanner(); }
};

TEST_F(Capture, RunsTheListCommandThenReadsTheFileWholeInOneRead) {
    const std::string list = "Image PID\r\nmap-server.exe 812 Normal 0:00:05 73 12\r\n";
    fake.lists = {list};
    capture_process_list();
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0].program, "C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(fake.commands[0].command_line, " /C process.exe > process.txt");
    // A short list fits the buffer whole, so process_list_size is the file's length and one read
    // suffices.
    EXPECT_EQ(process_list_size, static_cast<int32_t>(list.size()));
    EXPECT_EQ(std::string(process_list, static_cast<size_t>(process_list_size)), list);
    EXPECT_EQ(fake.reads, 1);
    EXPECT_FALSE(fake.list_open);  // closed before the scan
    scan_process_list();
    EXPECT_EQ(scan_state, FOUND);
    // The scan works from the buffer after the file is closed; the row's second column, 812,
    // becomes process_id.
    EXPECT_STREQ(process_id, "812");
}

TEST_F(Capture, EachFailureHasItsMessageAndStatus) {
    struct failure_case {
        fake_file_operation fail;
        std::string list;
        const char *message;
        int status;
    };
    // An empty file (FAIL_NONE with "") counts as a read failure with status 3, and both seek
    // failures share status 1.
    const failure_case cases[] = {
        {FAIL_SEEK_END, "x y\r\n", "There was an error seeking the process list file.", 1},
        {FAIL_SEEK_START, "x y\r\n", "There was an error seeking the process list file.", 1},
        {FAIL_POSITION, "x y\r\n", "There was an error accessing the process list file.", 2},
        {FAIL_READ, "x y\r\n", "There was an error reading the process list file.", 3},
        {FAIL_NONE, "", "There was an error reading the process list file.", 3},
        {FAIL_OPEN, "x y\r\n", "There was an error opening the process list file.", 4},
    };
    for (const failure_case &c : cases) {
        fake_reset();
        fake.fail = c.fail;
        fake.lists = {c.list};
        EXPECT_TRUE(fake_runs_to_exit([] { capture_process_list(); })) << c.message;
        EXPECT_EQ(fake.exit_status, c.status) << c.message;
        // No line end, no time stamp: exactly the message.
        EXPECT_EQ(fake.console, c.message);
    }
}

TEST_F(Capture, OnlyAListWrittenInThisCycleIsRead) {
    struct freshness_case {
        const char *name;
        bool interpreter_exists;
        bool removable;            // the old process.txt can be removed
        bool command_writes;       // the list command writes process.txt
        bool identity_available;
        bool read;                 // false: the opening error, status 4
    };
    // A list is read only when the interpreter exists, the command writes process.txt, and either
    // the old file was removed or its identity tells a new file from it; the last case leaves a
    // stale file that cannot be told apart, so it is treated as unopenable.
    const freshness_case cases[] = {
        {"fresh list", true, true, true, true, true},
        {"fresh list over an old one that stays", true, false, true, true, true},
        {"no interpreter, old list removed", false, true, true, true, false},
        {"no interpreter, old list stays", false, false, true, true, false},
        {"nothing written, old list removed", true, true, false, true, false},
        {"nothing written, old list stays", true, false, false, true, false},
        {"old list stays and cannot be told from a new one", true, false, true, false, false},
    };
    for (const freshness_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        reset_scanner();
        if (!c.interpreter_exists) fake.environment = {"COMSPEC=C:\\gone\\cmd.exe"};
        fake.list_removable = c.removable;
        fake.list_command_writes = c.command_writes;
        fake.identity_available = c.identity_available;
        fake.lists = {"map-server.exe 1 a b 2 "};
        bool ended = fake_runs_to_exit([] {
            capture_process_list();
            scan_process_list();
        });
        // The old list goes before the command runs.
        EXPECT_EQ(fake.removed, (std::vector<std::pair<std::string, size_t>>{{"process.txt", 0}}));
        // Without an interpreter no command is recorded, but the removal checked above still
        // happened.
        EXPECT_EQ(fake.commands.size(), c.interpreter_exists ? 1u : 0u);
        EXPECT_EQ(ended, !c.read);
        if (c.read) {
            EXPECT_EQ(scan_state, FOUND);
        } else {
            EXPECT_EQ(fake.exit_status, 4);
            EXPECT_EQ(fake.console, "There was an error opening the process list file.");
            EXPECT_EQ(fake.reads, 0);
        }
    }
}

namespace {

// A list of `total` bytes of other processes' rows with `row` starting at `row_at`.
std::string list_with_row_at(size_t total, size_t row_at, const std::string &row) {
    std::string list;
    // With 40-byte filler rows, row_at 63990 takes 1599 fillers (63960 bytes) because a 1600th
    // would end at 64000; 30 spaces pad to 63990, then the row follows, then fillers until total
    // is reached or passed.
    const std::string filler = "svchost.exe 1234 Normal 0:00:01 0 2048\r\n";
    while (list.size() + filler.size() <= row_at) list += filler;
    list += std::string(row_at - list.size(), ' ');
    list += row;
    while (list.size() < total) list += filler;
    return list;
}

}  // namespace

TEST_F(Capture, AListLongerThanTheBufferIsScannedPieceByPieceUntilFound) {
    const std::string row = "map-server.exe 4242 Normal 0:10:00 55 9000\r\n";
    struct long_case {
        const char *name;
        size_t row_at;
        int reads;  // pieces read before the row was found
    };
    // Reads come in 64000-byte pieces. The 44-byte row at 63990 crosses into the second piece. At
    // 64000-36, the CPU column, 35 bytes into the row, falls on bytes 63999 and 64000, so a field
    // is split across two reads.
    const long_case cases[] = {
        {"row in the first piece", 100, 1},
        {"row past the first piece", 80000, 2},
        {"row straddles the boundary", 63990, 2},
        {"cpu column straddles the boundary", 64000 - 36, 2},
        {"row in the third piece", 130000, 3},
    };
    for (const long_case &c : cases) {
        fake_reset();
        reset_scanner();
        fake.lists = {list_with_row_at(200000, c.row_at, row)};
        capture_process_list();
        EXPECT_EQ(process_list_size, process_list_capacity) << c.name;
        scan_process_list();
        EXPECT_EQ(scan_state, FOUND) << c.name;
        EXPECT_STREQ(process_id, "4242") << c.name;
        EXPECT_STREQ(cpu_usage, "55") << c.name;
        EXPECT_EQ(fake.reads, c.reads) << c.name;  // reading stops once found
        EXPECT_FALSE(fake.list_open) << c.name;
    }
}

TEST_F(Capture, ALongListWithoutTheRowIsReadToTheEndAndClosed) {
    std::string list;
    while (list.size() < 150000) list += "svchost.exe 1234 Normal 0:00:01 0 2048\r\n";
    fake.lists = {list};
    capture_process_list();
    scan_process_list();
    EXPECT_NE(scan_state, FOUND);
    // 3750 filler rows make exactly 150000 bytes, read as 64000, 64000 and 22000, so the buffer
    // ends holding the last 22000.
    EXPECT_EQ(fake.reads, 3);  // 64000 + 64000 + the rest
    EXPECT_EQ(process_list_size, static_cast<int32_t>(list.size() - 128000));
    EXPECT_FALSE(fake.list_open);
}

TEST_F(Capture, AShortReadOfALaterPieceIsTheReadFailure) {
    std::string list(100000, 'x');
    fake.lists = {list};
    capture_process_list();
    // Reads fail only after capture, so the first piece loads and the scan's second read fails,
    // ending with status 3.
    fake.fail = FAIL_READ;
    EXPECT_TRUE(fake_runs_to_exit([] { scan_process_list(); }));
    EXPECT_EQ(fake.exit_status, 3);
    EXPECT_EQ(fake.console, "There was an error reading the process list file.");
}
