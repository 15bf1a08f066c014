// What process.exe means on every system: which process is this directory's
// server, the name each row shows, the order of the rows, the usage over a
// window, -k's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using id = server_identity;

TEST(Identify, OnlyItsFileOutsideOtherServerDirectoriesIsTheServerAndItsForksAreChildren) {
    const struct {
        bool named_like_server, uses_server_file, elsewhere, parent_is_server;
        id expected;
    } cases[] = {
        {false, false, false, false, id::unrelated},
        {false, false, false, true, id::unrelated},
        {true, false, false, false, id::other_server},  // another directory's file, a renamed thread
        {true, false, false, true, id::other_server},
        {true, true, false, false, id::this_server},
        {false, true, false, false, id::this_server},   // a '#!' script server runs an interpreter
        {true, true, false, true, id::server_child},
        {false, true, false, true, id::server_child},
        // The same file, run in another directory that holds it as map-server.exe.
        {true, true, true, false, id::other_server},
        {false, true, true, false, id::other_server},
        {true, true, true, true, id::other_server},
    };
    for (const auto &c : cases) {
        identity_facts facts;
        facts.named_like_server = c.named_like_server;
        facts.uses_server_file = c.uses_server_file;
        facts.in_another_server_directory = c.elsewhere;
        facts.parent_is_server = c.parent_is_server;
        EXPECT_EQ(identify(facts), c.expected)
            << c.named_like_server << c.uses_server_file << c.elsewhere << c.parent_is_server;
    }
}

TEST(ServerFileUse, AProcessStartedFromTheServersPathThatRunsAnotherFileRanAReplacedOne) {
    const auto yes = file_fact::yes, no = file_fact::no, unknown = file_fact::unknown;
    const struct {
        file_fact runs_server_file;
        bool started_at_server_path;
        server_file_use expected;
    } cases[] = {
        {yes, true, server_file_use::same_file},
        {yes, false, server_file_use::same_file},  // a link to it, another case of its path
        // The old build, renamed away while it runs, a new one in its place.
        {no, true, server_file_use::replaced},
        // Where the running file cannot be told, the path it started from decides.
        {unknown, true, server_file_use::replaced},
        {no, false, server_file_use::none},  // another directory's server, a look-alike
        {unknown, false, server_file_use::none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(server_file_use_of(c.runs_server_file, c.started_at_server_path), c.expected)
            << static_cast<int>(c.runs_server_file) << c.started_at_server_path;
}

process_look look(unsigned long long pid, unsigned long long parent, unsigned long long start, server_file_use use) {
    process_look l;
    l.pid = pid;
    l.parent = parent;
    l.start_time = start;
    l.use = use;
    l.named_like_server = use != server_file_use::none;
    return l;
}

TEST(IdentifyAll, AChildIsOneWhoseParentIsThisDirectorysServerStartedBeforeIt) {
    const auto same = server_file_use::same_file, replaced = server_file_use::replaced, none = server_file_use::none;
    // pid, parent, start, use, elsewhere, expected
    const struct {
        process_look look;
        bool elsewhere;
        id expected;
    } cases[] = {
        {look(1, 0, 0, none), false, id::unrelated},
        {look(50, 300, 10, same), false, id::server_child},      // forked by 300, given a lower identifier
        {look(90, 400, 5, same), false, id::this_server},        // 400 came later under a reused identifier
        {look(120, 1, 9, replaced), false, id::this_server},     // the old build, replaced since
        {look(130, 120, 12, same), false, id::server_child},     // started by the old build
        {look(200, 1, 3, same), true, id::other_server},         // another directory's, of the same file
        {look(210, 200, 4, same), false, id::this_server},       // its fork that moved here is no child
        {look(300, 1, 8, same), false, id::this_server},
        {look(400, 1, 20, same), false, id::this_server},
        {look(500, 300, 30, same), false, id::server_child},
    };
    std::vector<process_look> looks;
    std::vector<bool> elsewhere;
    for (const auto &c : cases) {
        looks.push_back(c.look);
        elsewhere.push_back(c.elsewhere);
    }
    std::vector<id> identities = identify_all(looks, elsewhere);
    ASSERT_EQ(identities.size(), looks.size());
    for (size_t i = 0; i < looks.size(); i++) EXPECT_EQ(identities[i], cases[i].expected) << looks[i].pid;
}

TEST(ListedName, OnlyThisDirectorysServerShowsAsTheServer) {
    const struct {
        id identity;
        const char *image_name, *full_path, *shown;
    } cases[] = {
        {id::this_server, "dash", "/usr/bin/dash", "map-server.exe"},
        {id::this_server, "map-server.exe", "/srv/a/map-server.exe", "map-server.exe"},
        {id::server_child, "map-server.exe", "/srv/a/map-server.exe", "map-server.exe(child)"},
        {id::other_server, "map-server.exe", "/srv/b/map-server.exe", "/srv/b/map-server.exe"},
        {id::other_server, "map-server.exe", "/srv/my games/map-server.exe", "/srv/my_games/map-server.exe"},
        {id::other_server, "sleep", "/usr/bin/sleep", "/usr/bin/sleep"},
        {id::other_server, "map-server.exe", "C:\\Games\\map-server.exe", "C:\\Games\\map-server.exe"},
        // Nothing to show where it lives: never the bare name.
        {id::other_server, "map-server.exe", "", "map-server.exe(unverified)"},
        {id::other_server, "map-server.exe", "map-server.exe", "map-server.exe(unverified)"},
        {id::unrelated, "bash", "/usr/bin/bash", "bash"},
        {id::unrelated, "my server.exe", "", "my_server.exe"},
        {id::unrelated, "", "", "_"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listed_name(c.identity, c.image_name, c.full_path), c.shown) << c.image_name << " " << c.full_path;
}

table_row row(const char *name, unsigned long long pid, long long usage, id identity) {
    table_row r;
    r.name = name;
    r.pid = pid;
    r.priority = "Normal";
    r.cpu_time = "0:00:01";
    r.usage = usage;
    r.memory_kib = 512;
    r.identity = identity;
    return r;
}

TEST(FormatTable, PutsThisDirectorysServersFirstTheBusiestFirst) {
    std::vector<table_row> rows = {
        row("systemd", 1, 0, id::unrelated),
        row("map-server.exe(child)", 90, 100, id::server_child),
        row("map-server.exe", 100, 3, id::this_server),
        row("/srv/b/map-server.exe", 150, 100, id::other_server),
        row("map-server.exe", 200, 97, id::this_server),
        row("map-server.exe", 210, 3, id::this_server),
        row("bash", 300, 1, id::unrelated),
    };
    EXPECT_EQ(format_table(rows),
              "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n"
              "map-server.exe 200 Normal 0:00:01 97 512 \r\n"
              "map-server.exe 100 Normal 0:00:01 3 512 \r\n"
              "map-server.exe 210 Normal 0:00:01 3 512 \r\n"
              "systemd 1 Normal 0:00:01 0 512 \r\n"
              "map-server.exe(child) 90 Normal 0:00:01 100 512 \r\n"
              "/srv/b/map-server.exe 150 Normal 0:00:01 100 512 \r\n"
              "bash 300 Normal 0:00:01 1 512 \r\n");
    EXPECT_EQ(format_table({}), "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n");
}

TEST(KillRefusal, OnlyThisDirectorysServerMayBeEnded) {
    EXPECT_EQ(kill_refusal(812, id::this_server), "");
    EXPECT_EQ(kill_refusal(812, id::server_child),
              "Refusing to end process 812: it is a child of this directory's map-server.exe, not the server.\r\n");
    for (id other : {id::other_server, id::unrelated})
        EXPECT_EQ(kill_refusal(812, other), "Refusing to end process 812: it is not this directory's map-server.exe.\r\n");
    EXPECT_NE(refused_status, 0);
}

TEST(CpuTime, IsHoursMinutesSeconds) {
    EXPECT_EQ(format_cpu_time(0, 100), "0:00:00");
    EXPECT_EQ(format_cpu_time(599, 100), "0:00:05");
    EXPECT_EQ(format_cpu_time(372500, 100), "1:02:05");
    EXPECT_EQ(format_cpu_time(36000000ull * 100, 100), "10000:00:00");
    EXPECT_EQ(format_cpu_time(250, 250), "0:00:01");
}

TEST(CpuPercent, IsPercentOfOneCoreRoundedToTheNearest) {
    // One second of wall time at 100 ticks a second.
    const unsigned long long second = 1000000000ull;
    EXPECT_EQ(cpu_percent(0, second, 100), 0);
    EXPECT_EQ(cpu_percent(100, second, 100), 100);
    EXPECT_EQ(cpu_percent(250, second, 100), 250);  // several busy threads: no cap
    EXPECT_EQ(cpu_percent(40, second, 100), 40);
    EXPECT_EQ(cpu_percent(41, 2 * second, 100), 21);  // 20.5 rounds up
    EXPECT_EQ(cpu_percent(1, 3 * second, 100), 0);    // 0.33 rounds down
    EXPECT_EQ(cpu_percent(30, second / 4, 100), 120);
    EXPECT_EQ(cpu_percent(5, 0, 100), 0);
    EXPECT_EQ(cpu_percent(~0ull, 1, 100), 1000000000);
}

TEST(ParseDecimal, TakesDigitsWithinTheRangeOnly) {
    long long value = -7;
    EXPECT_TRUE(parse_decimal("812", 0, 2147483647, &value));
    EXPECT_EQ(value, 812);
    EXPECT_TRUE(parse_decimal("0", 0, 10, &value));
    EXPECT_EQ(value, 0);
    for (const char *text : {"", "-1", "+1", " 1", "1 ", "12a", "0x10", "2147483648", "99999999999999999999"}) {
        value = -7;
        EXPECT_FALSE(parse_decimal(text, 0, 2147483647, &value)) << text;
        EXPECT_EQ(value, -7) << text;
    }
    EXPECT_FALSE(parse_decimal("5", 10, 60000, &value));
}

TEST(UsageBetween, IsTheTimeBetweenTwoLooksOrTheLifeOfAProcessStartedSince) {
    process_look then, now;
    then.start_time = now.start_time = 7;
    then.cpu_ticks = 100;
    then.seen_ns = 1000000000;
    now.cpu_ticks = 150;
    now.seen_ns = 2000000000;
    now.age_ns = 60000000000ull;
    EXPECT_EQ(usage_between(&then, now, 100), 50);
    // Not seen at the first look, or another process under the identifier:
    // 1.5 s of CPU time over its 60 s of life.
    EXPECT_EQ(usage_between(nullptr, now, 100), 3);
    then.start_time = 6;
    EXPECT_EQ(usage_between(&then, now, 100), 3);
}

}  // namespace
