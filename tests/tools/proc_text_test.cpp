// The process tool's parsing and formatting, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_text.h"
#include "process.h"

namespace {

// A real line of /proc/PID/stat (kernel 6.x), name and all 52 fields.
const std::string sample_stat =
    "812 (map-server.exe) S 1 811 811 0 -1 4194560 145 0 0 0 512 37 0 0 15 -5 1 0 4242 6377472 1280 "
    "18446744073709551615 94371717033984 94371717066625 140727418466096 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 "
    "94371717083536 94371717084736 94371744448512 140727418473213 140727418473250 140727418473250 "
    "140727418474471 0\n";

// Counting fields from 1: pid 812 is 1, comm 2, state 3, ppid 4, session 811 is 6, tty_nr 7, utime
// 512 is 14, stime 37 is 15, nice -5 is 19, starttime 4242 is 22, rss 1280 is 24, and policy is
// 41.
TEST(ProcStat, ReadsTheFieldsOfARealLine) {
    proc_stat stat;
    ASSERT_TRUE(parse_proc_stat(sample_stat.data(), sample_stat.size(), &stat));
    EXPECT_EQ(stat.pid, 812);
    EXPECT_EQ(stat.comm, "map-server.exe");
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.ppid, 1);
    EXPECT_EQ(stat.session, 811);
    EXPECT_EQ(stat.tty_nr, 0);
    EXPECT_EQ(stat.utime, 512u);
    EXPECT_EQ(stat.stime, 37u);
    EXPECT_EQ(stat.nice, -5);
    EXPECT_EQ(stat.starttime, 4242u);
    EXPECT_EQ(stat.rss, 1280);
    EXPECT_EQ(stat.policy, 0u);
}

TEST(ProcStat, ANameIsReadFromTheFirstParenthesisToTheLast) {
    // A process may call itself anything, parentheses and spaces included.
    std::string line = sample_stat;
    // The 16 characters replaced are "(map-server.exe)" with its parentheses.
    line.replace(line.find("(map-server.exe)"), 16, "(a) Z 1 (b c)");
    proc_stat stat;
    ASSERT_TRUE(parse_proc_stat(line.data(), line.size(), &stat));
    // Only the last ")" ends the name, so the fake " Z 1 " inside it is not taken as state and
    // ppid.
    EXPECT_EQ(stat.comm, "a) Z 1 (b c");
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.rss, 1280);
}

TEST(ProcStat, RefusesTextThatIsNotAStatLine) {
    // The line ends after field 23, just short of rss, the last field required.
    const std::string cut_before_rss = sample_stat.substr(0, sample_stat.find(" 1280 "));
    std::string letters_in_utime = sample_stat;
    letters_in_utime.replace(letters_in_utime.find(" 512 "), 5, " 5x2 ");
    // Each text is refused for a different reason: empty, pid only, an unclosed or unopened name,
    // ")" before "(", a pid that is not a number, too few fields, letters in utime, a two-letter
    // state, or a utime beyond the 64-bit range.
    const std::string cases[] = {
        "",
        "812",
        "812 (name",
        "812 name) S 1",
        ")( S",
        "x (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",
        cut_before_rss,
        letters_in_utime,
        "812 (a) SS 1 811 811 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1 1 0\n",
        "812 (a) S 1 811 811 0 -1 0 0 0 0 0 99999999999999999999999 1 0 0 20 0 1 0 1 1 1 0\n",
    };
    for (const std::string &text : cases) {
        proc_stat stat;
        EXPECT_FALSE(parse_proc_stat(text.data(), text.size(), &stat)) << text;
    }
}

TEST(ProcStat, ReadsTheSchedulingPolicyWhenPresent) {
    // The shortest line taken: fields up to rss, no policy.
    const std::string shortest = "812 (a) S 1 811 811 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1 7\n";
    proc_stat stat;
    ASSERT_TRUE(parse_proc_stat(shortest.data(), shortest.size(), &stat));
    EXPECT_EQ(stat.rss, 7);
    // With the policy field absent, policy reads as 0.
    EXPECT_EQ(stat.policy, 0u);

    std::string line = sample_stat;
    // "17 1 0 0" are fields 38 to 41 in the sample; 41 is the policy.
    line.replace(line.find(" 17 1 0 0 "), 10, " 17 1 0 2 ");
    ASSERT_TRUE(parse_proc_stat(line.data(), line.size(), &stat));
    EXPECT_EQ(stat.policy, 2u);
}

// cpu_sample reads only up to starttime (field 22). A line cut after it, or with letters in rss or
// policy, still gives pid, utime, stime and starttime, while listing refuses those same lines.
// Cutting before starttime fails even cpu_sample.
TEST(ProcStat, ACpuSampleReadsNoFurtherThanTheStartTime) {
    const std::string cut_after_starttime = sample_stat.substr(0, sample_stat.find(" 6377472 "));
    std::string letters_in_rss = sample_stat;
    letters_in_rss.replace(letters_in_rss.find(" 1280 "), 6, " 12x0 ");
    std::string letters_in_policy = sample_stat;
    letters_in_policy.replace(letters_in_policy.find(" 17 1 0 0 "), 10, " 17 1 0 x ");
    struct sample_case {
        std::string text;
        bool listing;  // whether the listing takes it too
    };
    const sample_case cases[] = {
        {sample_stat, true},
        {cut_after_starttime, false},
        {letters_in_rss, false},
        {letters_in_policy, false},
    };
    for (const sample_case &c : cases) {
        proc_stat stat;
        ASSERT_TRUE(parse_proc_stat(c.text.data(), c.text.size(), &stat, stat_fields::cpu_sample)) << c.text;
        EXPECT_EQ(stat.pid, 812);
        EXPECT_EQ(stat.utime, 512u);
        EXPECT_EQ(stat.stime, 37u);
        EXPECT_EQ(stat.starttime, 4242u);
        EXPECT_EQ(parse_proc_stat(c.text.data(), c.text.size(), &stat, stat_fields::listing), c.listing) << c.text;
    }
    const std::string cut_before_starttime = sample_stat.substr(0, sample_stat.find(" 4242 "));
    proc_stat stat;
    EXPECT_FALSE(parse_proc_stat(cut_before_starttime.data(), cut_before_starttime.size(), &stat,
                                 stat_fields::cpu_sample));
}

TEST(FirstArgument, IsTheBytesUpToTheFirstZero) {
    // The length is passed because the literals hold zero bytes. 24 covers "./map-server.exe", a
    // zero, "conf/x" and a zero.
    EXPECT_EQ(first_argument("./map-server.exe\0conf/x\0", 24), "./map-server.exe");
    EXPECT_EQ(first_argument("no-terminator", 13), "no-terminator");
    EXPECT_EQ(first_argument("", 0), "");
}

// comm is the task name, exe the executable link's target, argv0 the first argument, and shown the
// name a row should display.
struct name_case {
    std::string comm, exe, argv0, shown;
};

// The cases expect the base name of exe, with " (deleted)" dropped. Without exe, comm is used. A
// 15-byte comm, the kernel's limit, is widened to argv0's base name when that name begins with it
// ("a-rather-long-s" gives "a-rather-long-server.exe"). A shorter comm like "map-server" is kept.
// listed_name turns spaces and control bytes, 0x7f included, into "_", and an empty name into "_".
TEST(ImageName, IsTheExecutablesFileNameInOneToken) {
    const name_case cases[] = {
        {"map-server.exe", "/srv/orvane/map-server.exe", "map-server.exe", "map-server.exe"},
        {"a-rather-long-s", "/srv/a-rather-long-server.exe", "x", "a-rather-long-server.exe"},
        {"a-rather-long-s", "/srv/a-rather-long-server.exe (deleted)", "", "a-rather-long-server.exe"},
        // The executable decides, whatever the task calls itself or was started as.
        {"map-server.exe", "/usr/bin/sleep", "map-server.exe", "sleep"},
        {"python3", "/usr/bin/python3.11", "python3", "python3.11"},
        {"map-server.exe", "/usr/bin/dash", "/bin/sh", "dash"},
        // Unreadable (a kernel thread, another user's process): the task
        // name, a cut one widened from the first argument.
        {"kthreadd", "", "", "kthreadd"},
        {"a-rather-long-s", "", "./bin/a-rather-long-server.exe", "a-rather-long-server.exe"},
        {"a-rather-long-s", "", "python3", "a-rather-long-s"},
        {"map-server", "", "./map-server.exe", "map-server"},
        // Spaces and control characters cannot split a name or forge a row.
        {"my server.exe", "", "", "my_server.exe"},
        {"\nmap-server.exe", "", "", "_map-server.exe"},
        {"tab\there\r\x7f", "", "", "tab_here__"},
        {"a very long nam", "/opt/a very long name.exe", "", "a_very_long_name.exe"},
        {"x", "/opt/line\nfeed.exe", "", "line_feed.exe"},
        {"", "", "", "_"},
        {"x", "/", "", "x"},
        // Bytes above ASCII pass unchanged.
        {"s\xc3\xa9rveur", "", "", "s\xc3\xa9rveur"},
    };
    // As a row shows it, one token.
    for (const name_case &c : cases)
        EXPECT_EQ(listed_name(server_identity::unrelated, image_name(c.comm, c.exe, c.argv0), ""), c.shown)
            << c.comm << " " << c.exe;
}

// The cases expect "#!" followed by optional blanks and an interpreter up to the next blank. The
// rest of the line, trimmed at both ends, becomes one argument with its inner spaces kept. A CR
// before the LF is dropped and a missing newline is accepted. A line with no interpreter is
// refused, even if one follows on the next line.
TEST(ScriptLine, IsReadAsTheKernelReadsIt) {
    const struct {
        std::string head;
        bool is_script;
        const char *interpreter, *argument;
    } cases[] = {
        {"#!/bin/sh\nexec x\n", true, "/bin/sh", ""},
        {"#! /bin/sh -e\n", true, "/bin/sh", "-e"},
        {"#!/usr/bin/env python3\r\n", true, "/usr/bin/env", "python3"},
        {"#!/usr/bin/env  -S  a b \n", true, "/usr/bin/env", "-S  a b"},
        {"#!/bin/sh", true, "/bin/sh", ""},
        {"#!\n", false, "", ""},
        {"#!   \t\n/bin/sh\n", false, "", ""},
        {"\x7f" "ELF\x02\x01", false, "", ""},
        {"#", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        script_line line;
        ASSERT_EQ(parse_script_line(c.head.data(), c.head.size(), &line), c.is_script) << c.head;
        if (!c.is_script) continue;
        EXPECT_EQ(line.interpreter, c.interpreter) << c.head;
        EXPECT_EQ(line.argument, c.argument) << c.head;
    }
}

// The result is the index in argv where the script's path sits, or 0. The kernel gives
// [interpreter, optional argument, script], hence 1 for sh and 2 for "sh -e". After env the argv
// may be [python3, script] at 1 or [/usr/bin/env, python3, script] at 2. A different interpreter
// name, a missing argument or too short an argv gives 0.
TEST(ScriptArgument, IsWhereTheKernelOrEnvPutsTheScript) {
    const script_line sh = {"/bin/sh", ""};
    const script_line sh_e = {"/bin/sh", "-e"};
    const script_line env = {"/usr/bin/env", "python3"};
    const struct {
        script_line line;
        std::vector<std::string> argv;
        size_t script;
    } cases[] = {
        {sh, {"/bin/sh", "./map-server.exe", "conf/x.conf"}, 1},
        {sh, {"/bin/sh", "./map-server.exe"}, 1},
        {sh_e, {"/bin/sh", "-e", "/srv/map-server.exe"}, 2},
        {env, {"python3", "./map-server.exe", "conf"}, 1},
        {env, {"/usr/bin/env", "python3", "./map-server.exe"}, 2},
        // Not started as that script: another interpreter, a program that
        // only names the file, too few arguments.
        {sh, {"sh", "./map-server.exe"}, 0},
        {sh, {"/usr/bin/gdb", "./map-server.exe"}, 0},
        {sh_e, {"/bin/sh", "./map-server.exe"}, 0},
        {env, {"python2", "./map-server.exe"}, 0},
        {sh, {"/bin/sh"}, 0},
        {sh, {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(script_argument(c.argv, c.line), c.script) << c.line.interpreter << " " << c.argv.size();
}

TEST(SplitArguments, TakesAtMostTheFirstFew) {
    using list = std::vector<std::string>;
    // A zero ends an item without starting an empty one, so "a\0b\0c\0" gives three items. The
    // last number caps the count, so 2 gives two.
    EXPECT_EQ(split_arguments("a\0b\0c\0", 6, 4), (list{"a", "b", "c"}));
    EXPECT_EQ(split_arguments("a\0b\0c\0", 6, 2), (list{"a", "b"}));
    // The length 5 includes the literal's own final zero, so two zeros in a row give the empty
    // middle item and "c" is still ended.
    EXPECT_EQ(split_arguments("a\0\0c", 5, 4), (list{"a", "", "c"}));
    EXPECT_EQ(split_arguments("", 0, 4), list{});
}

// With policy 0, nice -10 or lower is High, -9 to -1 AboveNormal, 0 Normal, 1 to 14 BelowNormal
// and 15 to 19 Low. Policies 1 and 2 (SCHED_FIFO, SCHED_RR) show Realtime whatever the nice value,
// while policy 3 (SCHED_BATCH) still follows nice.
TEST(PriorityClass, FollowsTheNiceValue) {
    const struct {
        long long nice;
        unsigned long long policy;
        const char *shown;
    } cases[] = {
        {-20, 0, "High"},       {-10, 0, "High"},        {-9, 0, "AboveNormal"}, {-1, 0, "AboveNormal"},
        {0, 0, "Normal"},       {1, 0, "BelowNormal"},   {14, 0, "BelowNormal"}, {15, 0, "Low"},
        {19, 0, "Low"},         {0, 1, "Realtime"},      {0, 2, "Realtime"},     {5, 3, "BelowNormal"},
    };
    for (const auto &c : cases) EXPECT_STREQ(priority_class(c.nice, c.policy), c.shown) << c.nice << "/" << c.policy;
}

}  // namespace
