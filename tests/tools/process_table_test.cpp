// What process.exe means on every system: which process is this directory's
// server, the name each row shows, the order of the rows, -k's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_table.h"

namespace {

using id = server_identity;

// Every combination of the three flags is listed: without the same file a process is other_server
// when named like the server and unrelated otherwise, whatever its parent; with the same file,
// parent_is_server alone picks server_child over this_server.
TEST(Identify, OnlyTheSameFileIsTheServerAndItsForksAreChildren) {
    const struct {
        bool named_like_server, same_file, parent_is_server;
        id expected;
    } cases[] = {
        {false, false, false, id::unrelated},
        {false, false, true, id::unrelated},
        {true, false, false, id::other_server},    // another directory's, a renamed thread
        {true, false, true, id::other_server},
        {true, true, false, id::this_server},
        {false, true, false, id::this_server},     // a '#!' script server runs an interpreter
        {true, true, true, id::server_child},
        {false, true, true, id::server_child},
    };
    // Each case fills a fresh identity_facts; the flags stream as 0/1 digits, so a failure reads
    // like "110" for named, same file, parent not the server.
    for (const auto &c : cases) {
        identity_facts facts;
        facts.named_like_server = c.named_like_server;
        facts.same_file = c.same_file;
        facts.parent_is_server = c.parent_is_server;
        EXPECT_EQ(identify(facts), c.expected) << c.named_like_server << c.same_file << c.parent_is_server;
    }
}

// The identity decides the form: this_server shows as map-server.exe even when its image is the
// interpreter "dash", server_child adds "(child)", other_server shows its full path, or its image
// name with "(unverified)" when the path is empty or only the bare name, and unrelated keeps its
// image name. Spaces become underscores and an empty name becomes "_", so a name never splits a
// row.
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

// Priority, CPU time and memory are fixed, so only name, pid, usage and identity can change a
// row's place or text.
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
    // this_server rows come first by usage, highest first, with the tie at 3 broken by lower pid
    // (100 before 210); all other rows then follow in pid order (1, 90, 150, 300) whatever their
    // usage, so the child and the other server at 100 stay in place. Each column is followed by
    // one space, so every line ends in " \r\n".
    EXPECT_EQ(format_table(rows),
              "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n"
              "map-server.exe 200 Normal 0:00:01 97 512 \r\n"
              "map-server.exe 100 Normal 0:00:01 3 512 \r\n"
              "map-server.exe 210 Normal 0:00:01 3 512 \r\n"
              "systemd 1 Normal 0:00:01 0 512 \r\n"
              "map-server.exe(child) 90 Normal 0:00:01 100 512 \r\n"
              "/srv/b/map-server.exe 150 Normal 0:00:01 100 512 \r\n"
              "bash 300 Normal 0:00:01 1 512 \r\n");
    // An empty list still gives the header line.
    EXPECT_EQ(format_table({}), "Image-Name PID Priority CPU-Time CPU% Mem(KiB) \r\n");
}

// An empty string means no refusal, which only this_server gets; server_child has its own message,
// and other_server and unrelated share one.
TEST(KillRefusal, OnlyThisDirectorysServerMayBeEnded) {
    EXPECT_EQ(kill_refusal(812, id::this_server), "");
    EXPECT_EQ(kill_refusal(812, id::server_child),
              "Refusing to end process 812: it is a child of this directory's map-server.exe, not the server.\r\n");
    for (id other : {id::other_server, id::unrelated})
        EXPECT_EQ(kill_refusal(812, other), "Refusing to end process 812: it is not this directory's map-server.exe.\r\n");
    EXPECT_NE(refused_status, 0);
}

}  // namespace
