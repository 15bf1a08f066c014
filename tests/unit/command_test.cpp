/*
 * Tests how commands are built and run. join_command_line glues pieces into one line in a
 * fixed-size buffer, and find_comspec picks the interpreter's name from the environment.
 * run_command resolves that name to an existing file, looked up anew each time, and hands it the
 * joined line. When neither COMSPEC nor an existing default interpreter is available,
 * require_interpreter and run_command both end the program with status 6. A COMSPEC naming no file
 * only skips the command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../watchdog/watchdog.h"
#include "../fake_platform.h"

class Command : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(Command, JoinsPiecesWithOneSpaceAtEachJoint) {
    struct join_case {
        std::vector<const char *> pieces;
        const char *line;
    };
    // Pieces keep their own spaces and one more is added at each joint, so " /C process.exe -k "
    // and "812" leave two spaces on each side of the identifier; no pieces give an empty line and
    // two empty pieces one space.
    const join_case cases[] = {
        {{" /C process.exe > process.txt"}, " /C process.exe > process.txt"},
        {{" /C process.exe -k ", "812", " > terminate.txt"}, " /C process.exe -k  812  > terminate.txt"},
        {{"a", "", "b"}, "a  b"},
        {{"", ""}, " "},
        {{"\"q\"", "x y"}, "\"q\" x y"},  // nothing quoted, nothing escaped
        {{}, ""},
    };
    for (const join_case &c : cases) {
        char out[command_line_capacity];
        ASSERT_EQ(join_command_line(c.pieces.data(), static_cast<int>(c.pieces.size()), out, sizeof out), 0);
        EXPECT_STREQ(out, c.line);
    }
}

TEST_F(Command, ALineThatDoesNotFitIsRefusedWhole) {
    const char *pieces[] = {"abcd", "efgh"};
    // "abcd efgh" needs nine characters plus the terminator: a nine-byte buffer gets -1 and an
    // empty string, never a cut line, while ten bytes fit exactly.
    char out[9];
    EXPECT_EQ(join_command_line(pieces, 2, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    char exact[10];
    EXPECT_EQ(join_command_line(pieces, 2, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "abcd efgh");
}

TEST_F(Command, FindsComspecWhateverItsCaseAndTheFirstEntryWins) {
    struct env_case {
        std::vector<std::string> environment;
        const char *value;  // nullptr: not found
    };
    // The name matches in any letter case but must be exact, and an entry without '=' never
    // matches. The value starts after the first '=', so "COMSPEC==a.bat" gives "=a.bat", and the
    // earliest matching entry wins.
    const env_case cases[] = {
        {{"PATH=/bin", "COMSPEC=C:\\cmd.exe"}, "C:\\cmd.exe"},
        {{"ComSpec=x.bat"}, "x.bat"},
        {{"comspec=first.bat", "COMSPEC=second.bat"}, "first.bat"},
        {{"COMSPECX=no.bat", "XCOMSPEC=no.bat", "COMSPE=no.bat"}, nullptr},
        {{"COMSPEC"}, nullptr},
        {{"COMSPEC="}, ""},
        {{"COMSPEC==a.bat"}, "=a.bat"},
        {{}, nullptr},
    };
    for (const env_case &c : cases) {
        fake.environment = c.environment;
        const char *found = find_comspec();
        if (c.value == nullptr)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_STREQ(found, c.value);
    }
}

TEST_F(Command, RunsTheResolvedInterpreterWithTheJoinedLine) {
    fake.environment = {"ComSpec=tools\\cmd"};
    // The ComSpec name has no extension; with both tools\cmd.bat and tools\cmd.cmd present, the
    // .bat is taken.
    fake.existing_files = {"tools\\cmd.bat", "tools\\cmd.cmd"};
    const char *pieces[] = {" /C process.exe -k ", "812", " > terminate.txt"};
    run_command(pieces, 3);
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0].program, "tools\\cmd.bat");
    EXPECT_EQ(fake.commands[0].command_line, " /C process.exe -k  812  > terminate.txt");
}

TEST_F(Command, AnInterpreterThatDoesNotExistRunsNothing) {
    fake.environment = {"COMSPEC=C:\\missing\\cmd.exe"};
    const char *pieces[] = {" /C x"};
    run_command(pieces, 1);
    EXPECT_TRUE(fake.commands.empty());
    // A COMSPEC naming a missing file skips the command with no console message and no exit.
    EXPECT_EQ(fake.console, "");
}

TEST_F(Command, WithoutComspecTheDefaultInterpreterIsUsed) {
    fake.environment = {"PATH=/bin"};
    const char *pieces[] = {" /C x"};
    fake.default_interpreter = "/opt/srvwarden/bin/srvwarden-cmd.exe";
    fake.existing_files = {"/opt/srvwarden/bin/srvwarden-cmd.exe"};
    run_command(pieces, 1);
    ASSERT_EQ(fake.commands.size(), 1u);
    EXPECT_EQ(fake.commands[0].program, "/opt/srvwarden/bin/srvwarden-cmd.exe");
    EXPECT_EQ(fake.commands[0].command_line, " /C x");
}

TEST_F(Command, LooksTheInterpreterUpAfreshForEveryCommand) {
    fake.existing_files = {"a.bat", "b.cmd"};
    fake.environment = {"COMSPEC=a"};
    const char *pieces[] = {" /C x"};
    // Changing COMSPEC between two calls changes the program, so the resolved path is not kept: a
    // gives a.bat, b gives b.cmd.
    run_command(pieces, 1);
    fake.environment = {"COMSPEC=b"};
    run_command(pieces, 1);
    ASSERT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(fake.commands[0].program, "a.bat");
    EXPECT_EQ(fake.commands[1].program, "b.cmd");
}

TEST_F(Command, WithoutComspecOrADefaultInterpreterTheProgramEndsSayingWhatItLookedFor) {
    struct missing_case {
        const char *name;
        std::vector<std::string> environment;
        const char *default_interpreter;
        std::vector<std::string> existing_files;
        const char *message;  // empty: the interpreter is there
    };
    const char *const beside = "/opt/srvwarden/bin/srvwarden-cmd.exe";
    // The default's path is echoed with each control character turned into '?'. A COMSPEC naming
    // nothing still passes require_interpreter.
    const missing_case cases[] = {
        {"no default at all", {"PATH=/bin"}, nullptr, {},
         "There is no command interpreter: COMSPEC is not set and the system names none.\r\n"},
        {"the default is not there", {"PATH=/bin"}, beside, {},
         "There is no command interpreter: COMSPEC is not set and /opt/srvwarden/bin/srvwarden-cmd.exe does not "
         "exist.\r\n"},
        {"the default's path is shown without control characters", {}, "/opt/\x1b[2Jsrv\r/cmd.exe", {},
         "There is no command interpreter: COMSPEC is not set and /opt/?[2Jsrv?/cmd.exe does not exist.\r\n"},
        {"the default is there", {"PATH=/bin"}, beside, {beside}, ""},
        // Whether COMSPEC names a file is met at each command, silently.
        {"COMSPEC names nothing", {"COMSPEC=C:\\gone\\cmd.exe"}, nullptr, {}, ""},
    };
    for (const missing_case &c : cases) {
        fake_reset();
        fake.environment = c.environment;
        fake.default_interpreter = c.default_interpreter;
        fake.existing_files = c.existing_files;
        // An empty message marks a case where the program goes on.
        const bool expect_exit = c.message[0] != '\0';
        // At start-up, and again before any command, for a file that went away.
        EXPECT_EQ(fake_runs_to_exit([] { require_interpreter(); }), expect_exit) << c.name;
        EXPECT_EQ(fake.console, c.message) << c.name;
        // Clearing the console lets run_command's message be compared on its own, showing both
        // checks print the same text.
        fake.console.clear();
        const char *pieces[] = {" /C x"};
        EXPECT_EQ(fake_runs_to_exit([&pieces] { run_command(pieces, 1); }), expect_exit) << c.name;
        EXPECT_EQ(fake.console, c.message) << c.name;
        if (expect_exit) {
            EXPECT_EQ(fake.exit_status, 6) << c.name;
            // The exit comes before any command is recorded.
            EXPECT_TRUE(fake.commands.empty()) << c.name;
        }
    }
}
