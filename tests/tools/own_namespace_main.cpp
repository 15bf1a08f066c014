// main() for the tests that start and count real processes: the binary runs
// itself again as the first process of a private PID namespace with its own
// /proc (unshare, as root), where no process of the machine is seen, PIDs
// can be placed (place_next_pid) and everything left running ends with it.
//
// Started under the name map-server.exe, the binary plays a server instead:
// see play_server in child_processes.h.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_processes.h"

int main(int argc, char **argv) {
    std::string self = argv[0];
    if (self.size() >= 14 && self.compare(self.size() - 14, 14, "map-server.exe") == 0) return play_server(argc, argv);

    if (getenv("SRVWARDEN_OWN_NAMESPACE") == nullptr) {
        setenv("SRVWARDEN_OWN_NAMESPACE", "1", 1);
        std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("--pid"),
                                    const_cast<char *>("--fork"), const_cast<char *>("--mount-proc")};
        char self_path[4096];
        ssize_t length = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
        if (length <= 0) return 2;
        self_path[length] = '\0';
        args.push_back(self_path);
        for (int i = 1; i < argc; i++) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        fprintf(stderr, "cannot run unshare: %s (these tests need it, as root)\n", strerror(errno));
        return 2;
    }
    if (getpid() != 1) {
        fprintf(stderr, "not the first process of a private PID namespace: unshare --pid --fork --mount-proc needs root\n");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
