/*
 * Tests start-up settings. parse_parameter reads one number. read_parameters sets cpu_limit and
 * check_interval from the two arguments after the program name, or ends with status 5 and the
 * usage. lock_directory takes srvwarden.lock or ends with status 7. The limit and interval are
 * globals, so the fixture sets both back to 40 before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../watchdog/watchdog.h"
#include "../fake_platform.h"

namespace {

struct parameter_case {
    const char *text;
    bool accepted;
    int32_t value;
};

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        fake_reset();
        cpu_limit = 40;
        check_interval = 40;
    }
    void TearDown() override { SetUp(); }
};

const std::string usage =
    "Usage: srvwarden [cpu_limit [check_interval]]\r\n"
    "(cpu_limit in percent, 40 by default; check_interval in seconds, 40 by default)\r\n";

}  // namespace

TEST(ParseParameter, TakesLeadingDigitsUpTo2147483647AndRefusesTheRest) {
    // Leading white space, one '+', digits and any trailing text are accepted. Another sign, no
    // digits, or a value past 2147483647 is refused without wrapping, so "4294967336" is not read
    // as 40. Leading zeros do not count: 22 digits ending in 2147483647 pass.
    const parameter_case cases[] = {
        {"40", true, 40},
        {"0", true, 0},
        {"75abc", true, 75},       // what follows the digits is ignored
        {"40%", true, 40},
        {"50 0", true, 50},
        {"+7", true, 7},
        {" \t\n\v\f\r12", true, 12},  // every kind of leading white space
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"0000000000002147483647", true, 2147483647},  // leading zeros do not count towards the limit
        {"2147483647999x", false, 0},
        {"2147483648", false, 0},  // no wrap: past the range is refused
        {"4294967336", false, 0},  // would wrap to 40
        {"99999999999999999999999999999999", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"++5", false, 0},
        {"+ 5", false, 0},
        {"/?", false, 0},
        {"--help", false, 0},
        {"-h", false, 0},
        {"abc", false, 0},
        {"\x80" "5", false, 0},
        {" ", false, 0},
    };
    for (const parameter_case &c : cases) {
        // -7 marks an untouched output: a refused text must leave the value as it was.
        int32_t value = -7;
        EXPECT_EQ(parse_parameter(c.text, &value), c.accepted ? 0 : -1) << "text '" << c.text << "'";
        EXPECT_EQ(value, c.accepted ? c.value : -7) << "text '" << c.text << "'";
    }
}

TEST_F(Settings, AcceptedParametersSetTheLimitAndTheInterval) {
    const char *const one[] = {"srvwarden", "50"};
    read_parameters(2, one);
    EXPECT_EQ(cpu_limit, 50);
    EXPECT_EQ(check_interval, 40);

    // The program's name is not read, and a third parameter is ignored.
    const char *const three[] = {"-1", "60", "0", "nonsense"};
    // argv[0] "-1" is skipped, 60 and 0 are taken, and "nonsense" is never parsed.
    read_parameters(4, three);
    EXPECT_EQ(cpu_limit, 60);
    EXPECT_EQ(check_interval, 0);
    EXPECT_EQ(fake.console, "");
    EXPECT_FALSE(fake.exited);
}

TEST_F(Settings, ARefusedParameterIsNamedWithTheUsageAndEndsWithStatus5) {
    struct refusal_case {
        std::vector<const char *> argv;
        std::string first_line;
    };
    // Only the first refused argument is named, quoted with every byte outside printable ASCII,
    // such as \x7f or \xff, turned into '?', and a long text ends in "..." where it is cut.
    const refusal_case cases[] = {
        {{"srvwarden", "/?"}, "The CPU limit \"/?\" was refused: give a whole number from 0 to 2147483647.\r\n"},
        {{"srvwarden", "50", "-1"},
         "The check interval \"-1\" was refused: give a whole number from 0 to 2147483647.\r\n"},
        {{"srvwarden", ""}, "The CPU limit \"\" was refused: give a whole number from 0 to 2147483647.\r\n"},
        // Both wrong: the first is named.
        {{"srvwarden", "abc", "def"},
         "The CPU limit \"abc\" was refused: give a whole number from 0 to 2147483647.\r\n"},
        // Control characters do not reach the console, and a long text is cut.
        {{"srvwarden", "\x1b[2J\r\n\x7f\xff"},
         "The CPU limit \"?[2J????\" was refused: give a whole number from 0 to 2147483647.\r\n"},
        {{"srvwarden", "40", "99999999999999999999999999999999999999999999999999"},
         "The check interval \"9999999999999999999999999999999999999999...\" was refused: give a whole number "
         "from 0 to 2147483647.\r\n"},
    };
    for (const refusal_case &c : cases) {
        SetUp();
        EXPECT_TRUE(fake_runs_to_exit([&c] { read_parameters(static_cast<int>(c.argv.size()), c.argv.data()); }));
        EXPECT_EQ(fake.exit_status, 5);
        EXPECT_EQ(fake.console, c.first_line + usage);
        EXPECT_TRUE(fake.commands.empty());
        // No lock is taken and no command run while parameters are refused.
        EXPECT_TRUE(fake.locks.empty());
    }
}

TEST_F(Settings, TheDirectoryLockRefusesWhenItCannotBeSureToBeAlone) {
    struct lock_case {
        platform_lock_result lock_result;
        const char *message;  // nullptr: the program goes on
    };
    // LOCK_TAKEN and LOCK_UNAVAILABLE both let the program go on. A lock held by another instance,
    // a file in use elsewhere, or a path that is not a regular file ends it with status 7 and a
    // message saying what to do.
    const lock_case cases[] = {
        {LOCK_TAKEN, nullptr},
        {LOCK_UNAVAILABLE, nullptr},
        {LOCK_HELD, "Another srvwarden already watches this directory (it holds srvwarden.lock).\r\n"},
        {LOCK_IN_USE,
         "srvwarden.lock is in use by another program, so this directory cannot be locked; close it there.\r\n"},
        {LOCK_NOT_A_FILE, "srvwarden.lock is not a regular file, so this directory cannot be locked; remove it.\r\n"},
    };
    for (const lock_case &c : cases) {
        SetUp();
        fake.lock_result = c.lock_result;
        EXPECT_EQ(fake_runs_to_exit([] { lock_directory(); }), c.message != nullptr) << c.lock_result;
        // Exactly one lock attempt is made, on srvwarden.lock, whatever the outcome.
        EXPECT_EQ(fake.locks, std::vector<std::string>{"srvwarden.lock"});
        if (c.message != nullptr) {
            EXPECT_EQ(fake.exit_status, 7);
            EXPECT_EQ(fake.console, c.message);
        } else {
            EXPECT_EQ(fake.console, "");
        }
    }
}
