// The real srvwarden binary on a pseudo-terminal: the start-up banner for the
// parameters it takes and the refusal of those it does not, byte for byte.
// The interpreter stand-in only logs what it is asked to run, so no
// "process.txt" is ever written and the first cycle ends the program: each
// run ends by itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pty_run.h"
#include "watchdog_output.h"

namespace {

class Banner : public ::testing::Test {
protected:
    void SetUp() override {
        directory = make_temp_directory();
        write_interpreter(directory + "/cmd.sh", "");
    }
    void TearDown() override { remove_tree(directory); }

    pty_result run(const std::vector<std::string> &parameters, bool with_terminal = true) {
        pty_options options;
        options.argv = {SRVWARDEN_BINARY};
        options.argv.insert(options.argv.end(), parameters.begin(), parameters.end());
        options.environment = environment_with({"COMSPEC=cmd.sh"});
        options.directory = directory;
        options.with_terminal = with_terminal;
        return run_on_pty(options);
    }

    std::string directory;
};

std::string label_of(const std::vector<std::string> &parameters) {
    std::string label = "parameters:";
    for (const std::string &p : parameters) label += " '" + p + "'";
    return label;
}

}  // namespace

TEST_F(Banner, ShowsTheSettingsInForceByteForByte) {
    struct banner_case {
        std::vector<std::string> parameters;
        const char *limit;
        const char *interval;
    };
    const banner_case cases[] = {
        {{}, "40", "40"},
        {{"50"}, "50", "40"},
        {{"50", "30"}, "50", "30"},
        {{"75abc"}, "75", "40"},
        {{"40%", "+30s"}, "40", "30"},
        {{"50 0"}, "50", "40"},
        {{"50", "0"}, "50", "0"},
        {{" \t12", "\n7"}, "12", "7"},
        {{"50", "30", "70", "ignored"}, "50", "30"},
        {{"50", "30", "-1", "/?"}, "50", "30"},  // a third and on are not read, even when bad
        {{"2147483647", "2147483647"}, "2147483647", "2147483647"},
    };
    for (const banner_case &c : cases) {
        pty_result r = run(c.parameters);
        std::string label = label_of(c.parameters);
        EXPECT_EQ(mask_stamps(r.terminal), banner_with(c.limit, c.interval) + first_cycle_without_a_list) << label;
        EXPECT_EQ(r.exit_status, 4) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(read_file(directory + "/commands.log"), " /C process.exe > process.txt\n") << label;
        remove((directory + "/commands.log").c_str());
    }
}

TEST_F(Banner, RefusesAParameterThatIsNotACountAndRunsNothing) {
    struct refusal_case {
        std::vector<std::string> parameters;
        std::string message;
    };
    const refusal_case cases[] = {
        {{"/?"}, refusal("CPU limit", "/?")},
        {{"--help"}, refusal("CPU limit", "--help")},
        {{"-h"}, refusal("CPU limit", "-h")},
        {{"abc"}, refusal("CPU limit", "abc")},
        {{""}, refusal("CPU limit", "")},
        {{"+"}, refusal("CPU limit", "+")},
        {{"-1"}, refusal("CPU limit", "-1")},
        {{"-0"}, refusal("CPU limit", "-0")},
        {{"999999999999"}, refusal("CPU limit", "999999999999")},
        {{"2147483648"}, refusal("CPU limit", "2147483648")},
        {{"4294967336"}, refusal("CPU limit", "4294967336")},  // would have wrapped to 40
        {{"50", "-1"}, refusal("check interval", "-1")},
        {{"50", ""}, refusal("check interval", "")},
        {{"50", "2147483648"}, refusal("check interval", "2147483648")},
        {{"x", "-5"}, refusal("CPU limit", "x")},
        // The text shown is cut short, and nothing of it can move the cursor
        // or clear the screen.
        {{std::string(100000, '9')}, refusal("CPU limit", std::string(40, '9') + "...")},
        {{"\x1b]0;owned\x07\x1b[2J"}, refusal("CPU limit", "?]0;owned??[2J")},
    };
    for (const refusal_case &c : cases) {
        pty_result r = run(c.parameters);
        std::string label = label_of(c.parameters);
        EXPECT_EQ(r.terminal, c.message) << label;
        EXPECT_EQ(r.exit_status, 5) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(read_file(directory + "/commands.log"), "") << label;
        struct stat info;
        EXPECT_NE(stat((directory + "/srvwarden.lock").c_str(), &info), 0) << label << ": the lock file was made";
    }
}

TEST_F(Banner, WithoutAControllingTerminalItRunsAndPrintsNothing) {
    pty_result r = run({"50", "30"}, false);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Banner, ARefusalWithoutAControllingTerminalStillEndsWithStatus5) {
    pty_result r = run({"/?"}, false);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}
