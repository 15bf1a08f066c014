// The catalogue of bad input: the real srvwarden binary on a pseudo-terminal,
// one row per kind of trouble from outside (the list file, the interpreter,
// the process tool, the parameters), each with the exact console bytes it
// gets. A row either ends with a message and a status, or shows the cycle
// going on for a number of cycles, after which the test stops it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pty_run.h"
#include "watchdog_output.h"

namespace {

std::string left_alone(const std::string &cpu) {
    return checking + "[stamp] map-server.exe has exceeded the allowed CPU usage (" + cpu +
           " % CPU)\r\n[stamp] ... its process identifier is not a number; map-server.exe is left alone\r\n" +
           sleeping("0");
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += text;
    return all;
}

const std::string list_command = " /C process.exe > process.txt";
const std::string kill_812 = " /C process.exe -k  812  > terminate.txt";
const std::string restart_command = " /C start /min /abovenormal map-server.exe conf\\map_orvane.conf";

// Bytes of every value, zero, carriage return and line feed included, from a
// fixed generator, so that a failure can be replayed. Runs of spaces and
// tokens far longer than a field come with them.
std::string garbage(size_t size, uint32_t state) {
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        uint32_t pick = state >> 24;
        if (pick < 8)
            bytes.append(1 + (state >> 8) % 300, static_cast<char>('A' + pick));
        else if (pick < 12)
            bytes.append(1 + (state >> 8) % 20, ' ');
        else
            bytes.push_back(static_cast<char>(state >> 16));
    }
    bytes.resize(size);
    return bytes;
}

// A list of about `size` bytes of ordinary rows, then `tail`.
std::string long_list(size_t size, const std::string &tail) {
    std::string bytes = "Image Name PID Priority CPU-Time CPU% Mem(KiB)\r\n";
    bytes.reserve(size + tail.size() + 64);
    for (int i = 1000; bytes.size() < size; i++)
        bytes += "worker-" + std::to_string(i) + ".exe " + std::to_string(i) + " Normal 0:00:01 0 2400 \r\n";
    return bytes + tail;
}

// Serves `list.txt` as the process list on every list command; makes the
// kill's report file, empty, as an interpreter's redirect makes it.
const std::string serve_list =
    "case \"$1\" in \" /C process.exe > process.txt\") cp list.txt process.txt ;;"
    " *\" > terminate.txt\") : > terminate.txt ;; esac";

struct bad_input_case {
    const char *name;
    std::function<void(const std::string &directory)> prepare;
    std::string comspec = "cmd.sh";
    std::vector<std::string> parameters = {"40", "0"};
    std::string banner = banner_with("40", "0");
    // What follows the banner. With `status` set, the whole rest of the
    // output; otherwise the text of `cycles` whole cycles, after which the
    // run is stopped.
    std::string then;
    int status = -1;
    int cycles = 3;
    // The commands the interpreter logged, one a line: the whole log when
    // the row ends by itself or nothing is to run, else how the log begins.
    bool check_commands = false;
    std::string commands;
    // Run without the right to read files the test made (as "nobody" when the
    // test runs as root).
    bool unprivileged = false;
    // For a row that is to wait: the run is stopped half a second after this
    // text shows, and nothing may follow `then` by then.
    const char *waits_after = nullptr;
    // The mode of the directory for an unprivileged run.
    mode_t directory_mode = 0777;
    // Checks the directory once the run has ended.
    std::function<void(const std::string &directory)> afterwards;
};

std::string lines(const std::vector<std::string> &commands) {
    std::string all;
    for (const std::string &c : commands) all += c + "\n";
    return all;
}

const std::string big_row = "map-server.exe 812 Normal 0:00:05 12 52000 \r\n";

std::vector<bad_input_case> catalogue() {
    std::vector<bad_input_case> rows;
    bad_input_case row;

    // --- The process list file ----------------------------------------------
    row = {};
    row.name = "process.txt is a directory";
    row.prepare = [](const std::string &d) {
        mkdir((d + "/process.txt").c_str(), 0755);
        write_interpreter(d + "/cmd.sh", "");
    };
    row.then = checking + "There was an error opening the process list file.";
    row.status = 4;
    rows.push_back(row);

    row = {};
    row.name = "process.txt is a socket";
    row.prepare = [](const std::string &d) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = d + "/process.txt";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
        close(fd);
        write_interpreter(d + "/cmd.sh", "");
    };
    row.then = checking + "There was an error opening the process list file.";
    row.status = 4;
    rows.push_back(row);

    // Whatever lies at an output's name goes before its command: the command
    // then writes a file of its own there, and the cycle goes on.
    const std::string someone_elses = "someone else's file\n";
    struct planted_output {
        const char *name;
        const char *file;
        bool link;  // else a named pipe
    };
    const planted_output plants[] = {
        {"a named pipe at process.txt", "process.txt", false},
        {"a link at process.txt to someone else's file", "process.txt", true},
        {"a named pipe at terminate.txt", "terminate.txt", false},
        {"a link at terminate.txt to someone else's file", "terminate.txt", true},
    };
    for (const planted_output &plant : plants) {
        row = {};
        row.name = plant.name;
        const std::string file = plant.file;
        const bool link = plant.link;
        row.prepare = [file, link, someone_elses](const std::string &d) {
            write_file(d + "/theirs.txt", someone_elses);
            if (link)
                ASSERT_EQ(symlink((d + "/theirs.txt").c_str(), (d + "/" + file).c_str()), 0);
            else
                ASSERT_EQ(mkfifo((d + "/" + file).c_str(), 0644), 0);
            write_file(d + "/list.txt", list_with("map-server.exe 812 Normal 0:00:09 97 52000 \r\n"));
            // The kill writes its report the way the process tool does.
            write_interpreter(d + "/cmd.sh", serve_list + "\ncase \"$1\" in *-k*) echo ended > terminate.txt ;; esac");
        };
        row.then = repeated(runaway_cycle("97", "0"), 2);
        row.cycles = 2;
        row.afterwards = [file, someone_elses](const std::string &d) {
            EXPECT_EQ(read_file(d + "/theirs.txt"), someone_elses);
            // What lies there now is the file the command wrote, unless a
            // next cycle, begun before the run was stopped, has already
            // removed it ahead of its own command.
            struct stat info;
            if (lstat((d + "/" + file).c_str(), &info) == 0)
                EXPECT_TRUE(S_ISREG(info.st_mode));
            else
                EXPECT_EQ(errno, ENOENT);
        };
        rows.push_back(row);
    }

    row = {};
    row.name = "the list command leaves a named pipe as process.txt";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", list_with(big_row));
        // The writer waits for a reader at most two seconds and holds none
        // of the test's pipes, so nothing of it outlives the row.
        write_interpreter(d + "/cmd.sh",
                          "mkfifo process.txt\n"
                          "(timeout 2 sh -c 'cat list.txt > process.txt' </dev/null >/dev/null 2>&1 &)");
    };
    row.then = checking + "There was an error seeking the process list file.";
    row.status = 1;
    rows.push_back(row);

    // --- A list that is not this cycle's ---------------------------------------
    // The list command writes nothing, or cannot write: the list left from
    // before is never read.
    row = {};
    row.name = "a directory srvwarden's user cannot write, with an old process.txt";
    row.prepare = [](const std::string &d) {
        write_file(d + "/process.txt", list_with(big_row));
        write_file(d + "/list.txt", list_with(big_row));
        write_file(d + "/cmd.sh", "#!/bin/sh\ncp list.txt process.txt 2>/dev/null\n");
        chmod((d + "/cmd.sh").c_str(), 0755);
    };
    row.unprivileged = true;
    row.directory_mode = 0555;
    row.then = first_cycle_without_a_list;
    row.status = 4;
    rows.push_back(row);

    row = {};
    row.name = "a directory srvwarden's user cannot write, with process.txt rewritten in place";
    row.prepare = [](const std::string &d) {
        write_file(d + "/process.txt", list_with(big_row));
        chmod((d + "/process.txt").c_str(), 0666);
        write_file(d + "/list.txt", list_with(big_row));
        write_file(d + "/cmd.sh", "#!/bin/sh\ncp list.txt process.txt\n");
        chmod((d + "/cmd.sh").c_str(), 0755);
    };
    row.unprivileged = true;
    row.directory_mode = 0555;
    // A second between cycles, so that each rewrite surely carries a time
    // of its own.
    row.parameters = {"40", "1"};
    row.banner = banner_with("40", "1");
    row.then = repeated(healthy_cycle("12", "1"), 3);
    rows.push_back(row);

    row = {};
    row.name = "process.txt cannot be read by the watchdog's user";
    row.prepare = [](const std::string &d) {
        write_file(d + "/process.txt", list_with(big_row));
        chmod((d + "/process.txt").c_str(), 0);
        write_interpreter(d + "/cmd.sh", "");
    };
    row.then = checking + "There was an error opening the process list file.";
    row.status = 4;
    row.unprivileged = true;
    rows.push_back(row);

    row = {};
    row.name = "process.txt deleted between cycles";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", list_with(big_row));
        write_interpreter(d + "/cmd.sh",
                          "case \"$1\" in \" /C process.exe > process.txt\")\n"
                          "  if [ -f served ]; then rm -f process.txt; else cp list.txt process.txt; : > served; fi ;;\n"
                          "esac");
    };
    row.then = healthy_cycle("12", "0") + checking + "There was an error opening the process list file.";
    row.status = 4;
    rows.push_back(row);

    row = {};
    row.name = "process.txt emptied between cycles";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", list_with(big_row));
        write_interpreter(d + "/cmd.sh",
                          "case \"$1\" in \" /C process.exe > process.txt\")\n"
                          "  if [ -f served ]; then : > process.txt; else cp list.txt process.txt; : > served; fi ;;\n"
                          "esac");
    };
    row.then = healthy_cycle("12", "0") + checking + "There was an error reading the process list file.";
    row.status = 3;
    rows.push_back(row);

    row = {};
    row.name = "binary garbage without the server's row";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", garbage(150000, 1));
        write_interpreter(d + "/cmd.sh", serve_list);
    };
    row.then = repeated(missing_cycle("0"), 3);
    rows.push_back(row);

    row = {};
    row.name = "binary garbage around the server's row";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", garbage(70000, 2) + "\n" + big_row + garbage(5000, 3));
        write_interpreter(d + "/cmd.sh", serve_list);
    };
    row.then = repeated(healthy_cycle("12", "0"), 3);
    rows.push_back(row);

    row = {};
    row.name = "a 10 MB list with the server's row near the end";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", long_list(10000000, big_row + "bash 77 Normal 0:00:00 0 3000 \r\n"));
        write_interpreter(d + "/cmd.sh", serve_list);
    };
    row.then = repeated(healthy_cycle("12", "0"), 2);
    row.cycles = 2;
    rows.push_back(row);

    row = {};
    row.name = "a 10 MB list without the server's row";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", long_list(10000000, ""));
        write_interpreter(d + "/cmd.sh", serve_list);
    };
    row.then = repeated(missing_cycle("0"), 2);
    row.cycles = 2;
    rows.push_back(row);

    // --- The command interpreter ---------------------------------------------
    // An interpreter that does not run: the process.txt left from before is
    // removed, and there is no list.
    struct no_interpreter {
        const char *name;
        std::function<void(const std::string &directory)> make;
        std::string comspec;
    };
    const no_interpreter not_run[] = {
        // "cmd" is looked for as cmd.com, cmd.exe, ...: here cmd.exe is a
        // directory, which exists but cannot be started.
        {"COMSPEC names a directory", [](const std::string &d) { mkdir((d + "/cmd.exe").c_str(), 0755); }, "cmd"},
        {"COMSPEC names a file without the run bit",
         [](const std::string &d) { write_interpreter(d + "/cmd.sh", ": > ran", 0644); }, "cmd.sh"},
        {"COMSPEC names nothing that exists", [](const std::string &) {}, "missing.bat"},
        {"COMSPEC longer than any command line", [](const std::string &) {}, "./" + std::string(600, 'c') + ".sh"},
        {"an interpreter that crashes before writing the list",
         [](const std::string &d) { write_interpreter(d + "/cmd.sh", "ulimit -c 0\nkill -SEGV $$"); }, "cmd.sh"},
    };
    for (const no_interpreter &interpreter : not_run) {
        row = {};
        row.name = interpreter.name;
        auto make = interpreter.make;
        row.prepare = [make](const std::string &d) {
            make(d);
            write_file(d + "/process.txt", list_with("map-server.exe 5 Normal 0:00:01 3 100 \r\n"));
        };
        row.comspec = interpreter.comspec;
        row.then = first_cycle_without_a_list;
        row.status = 4;
        row.afterwards = [](const std::string &d) { EXPECT_FALSE(exists(d + "/process.txt")); };
        rows.push_back(row);
    }

    row = {};
    row.name = "an interpreter that crashes after each command";
    row.prepare = [](const std::string &d) {
        write_file(d + "/list.txt", list_with("map-server.exe 812 Normal 0:00:09 97 52000 \r\n"));
        write_interpreter(d + "/cmd.sh", "ulimit -c 0\n" + serve_list + "\nkill -SEGV $$");
    };
    // A kill whose end is unknown may have left the server running.
    row.then = repeated(left_running_cycle("97", "0"), 2);
    row.cycles = 2;
    row.check_commands = true;
    row.commands = lines({list_command, kill_812, list_command, kill_812});
    rows.push_back(row);

    // --- The kill ------------------------------------------------------------
    // Only a kill that ended the server (status 0) is followed by a restart.
    for (int status : {1, 2}) {
        row = {};
        row.name = status == 1 ? "the process tool cannot end the server" : "the process tool refuses to end it";
        row.prepare = [status](const std::string &d) {
            write_file(d + "/list.txt", list_with("map-server.exe 812 Normal 0:00:09 97 52000 \r\n"));
            write_interpreter(d + "/cmd.sh",
                              serve_list + "\ncase \"$1\" in *-k*) exit " + std::to_string(status) + " ;; esac");
        };
        row.then = repeated(left_running_cycle("97", "0"), 2);
        row.cycles = 2;
        row.check_commands = true;
        row.commands = lines({list_command, kill_812, list_command, kill_812});
        rows.push_back(row);
    }

    row = {};
    row.name = "an interpreter that never ends";
    row.prepare = [](const std::string &d) {
        // It leaves its identifier behind, so that the test can end it.
        write_interpreter(d + "/cmd.sh", "echo $$ > hung.pid\nexec sleep 60 </dev/null >/dev/null 2>&1");
    };
    row.then = checking;
    row.waits_after = "Checking Windows processes.\r\n";
    rows.push_back(row);

    // --- The process tool's output -------------------------------------------
    struct tool_output {
        const char *name;
        std::string list;
        std::string cycle;
        std::string commands;  // empty: not checked
    };
    const std::string two_kills =
        lines({list_command, kill_812, restart_command, list_command, kill_812, restart_command});
    const std::string two_lists = lines({list_command, list_command});
    const tool_output outputs[] = {
        {"the process tool prints its error instead of a list", "process.exe: cannot read the process table\r\n",
         missing_cycle("0"), ""},
        {"the tool prints a command as the identifier",
         list_with("map-server.exe 812&del/q/s\\* Normal 0:00:09 97 52000 \r\n"), left_alone("97"),
         two_lists},
        {"the tool prints an identifier of 150 digits",
         list_with("map-server.exe " + std::string(150, '8') + " Normal 0:00:09 97 52000 \r\n"), left_alone("97"),
         two_lists},
        {"the tool prints a word as the CPU usage", list_with("map-server.exe 812 Normal 0:00:05 lots 5 \r\n"),
         healthy_cycle("0", "0"), ""},
        {"the tool prints a negative CPU usage", list_with("map-server.exe 812 Normal 0:00:05 -5 5 \r\n"),
         healthy_cycle("4294967291", "0"), ""},
        {"the tool prints a CPU usage past 32 bits", list_with("map-server.exe 812 Normal 0:00:05 99999999999 5 \r\n"),
         runaway_cycle("1215752191", "0"), two_kills},
        {"the tool prints rows with tokens of 5000 characters",
         list_with(std::string(5000, 'x') + " map-server.exe 812 " + std::string(5000, 'N') + " 0:00:05 7 5 \r\n"),
         healthy_cycle("7", "0"), ""},
    };
    for (const tool_output &output : outputs) {
        row = {};
        row.name = output.name;
        std::string list = output.list;
        row.prepare = [list](const std::string &d) {
            write_file(d + "/list.txt", list);
            write_interpreter(d + "/cmd.sh", serve_list);
        };
        row.then = repeated(output.cycle, 2);
        row.cycles = 2;
        row.check_commands = !output.commands.empty();
        row.commands = output.commands;
        rows.push_back(row);
    }

    // --- The parameters --------------------------------------------------------
    const auto healthy_list = [](const std::string &d) {
        write_file(d + "/list.txt", list_with(big_row));
        write_interpreter(d + "/cmd.sh", serve_list);
    };
    // A parameter that is not a plain count from 0 to 2147483647 is refused
    // before anything runs: no banner, no command, status 5.
    struct refused_parameters {
        const char *name;
        std::vector<std::string> parameters;
        std::string message;
    };
    const refused_parameters refusals[] = {
        {"a limit past 64 bits", {"99999999999999999999", "4294967296"},
         refusal("CPU limit", "99999999999999999999")},
        {"an interval past 32 bits", {"40", "4294967296"}, refusal("check interval", "4294967296")},
        {"a negative limit", {"-2147483649", "-1"}, refusal("CPU limit", "-2147483649")},
        {"a negative interval", {"40", "-1"}, refusal("check interval", "-1")},
        {"a limit of 100000 digits", {std::string(100000, '9'), "0", "extra", std::string(1000, 'z')},
         refusal("CPU limit", std::string(40, '9') + "...")},
        {"empty parameters", {"", ""}, refusal("CPU limit", "")},
        {"a limit that is a word", {"abc"}, refusal("CPU limit", "abc")},
    };
    for (const refused_parameters &refused : refusals) {
        row = {};
        row.name = refused.name;
        row.prepare = healthy_list;
        row.parameters = refused.parameters;
        row.banner = "";
        row.then = refused.message;
        row.status = 5;
        row.check_commands = true;  // nothing ran, so nothing was logged
        rows.push_back(row);
    }

    // What is taken: the leading digits, whatever follows them.
    row = {};
    row.name = "a limit and an interval with text after their digits";
    row.prepare = healthy_list;
    row.parameters = {"11%", "0 seconds", "-1"};
    row.banner = banner_with("11", "0");
    row.then = repeated(runaway_cycle("12", "0"), 2);
    row.cycles = 2;
    rows.push_back(row);

    return rows;
}

// Runs srvwarden in `directory`, as "nobody" when asked and the test runs as
// root: root reads any file whatever its mode.
pty_result run_row(const bad_input_case &row, const std::string &directory) {
    pty_options options;
    std::string binary = SRVWARDEN_BINARY;
    if (row.unprivileged && geteuid() == 0) {
        // A copy the other user can surely reach, in a directory it may enter.
        binary = directory + "/srvwarden";
        std::string copy = "cp '" SRVWARDEN_BINARY "' '" + binary + "'";
        EXPECT_EQ(system(copy.c_str()), 0);
        chmod(directory.c_str(), row.directory_mode);
        options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary};
    } else {
        options.argv = {binary};
    }
    options.argv.insert(options.argv.end(), row.parameters.begin(), row.parameters.end());
    options.environment = environment_with({"COMSPEC=" + row.comspec});
    options.directory = directory;
    options.timeout_ms = 20000;
    if (row.waits_after != nullptr) {
        std::string text = row.waits_after;
        auto shown_at = std::make_shared<long>(-1);
        options.stop_when = [text, shown_at](const std::string &terminal) {
            if (terminal.find(text) == std::string::npos) return false;
            if (*shown_at < 0) *shown_at = now_ms();
            return now_ms() - *shown_at >= 500;
        };
    } else if (row.status < 0) {
        size_t cycles = static_cast<size_t>(row.cycles);
        options.stop_when = [cycles](const std::string &terminal) {
            return count_of(terminal, " seconds.\r\n") >= cycles;
        };
    }
    return run_on_pty(options);
}

}  // namespace

TEST(BadInput, EachRowGetsItsDocumentedOutcome) {
    for (const bad_input_case &row : catalogue()) {
        SCOPED_TRACE(row.name);
        std::string directory = make_temp_directory();
        ASSERT_FALSE(directory.empty());
        row.prepare(directory);
        pty_result r = run_row(row, directory);
        std::string terminal = mask_stamps(r.terminal);

        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        if (row.status >= 0) {
            EXPECT_EQ(terminal, row.banner + row.then);
            EXPECT_EQ(r.exit_status, row.status);
            EXPECT_EQ(r.signal, 0);
        } else if (row.waits_after != nullptr) {
            // Still waiting when stopped, with nothing printed since.
            EXPECT_EQ(terminal, row.banner + row.then);
            EXPECT_EQ(r.signal, SIGKILL);
        } else {
            // Stopped by the test, not ended by itself, and every cycle whole.
            EXPECT_EQ(terminal.substr(0, row.banner.size() + row.then.size()), row.banner + row.then);
            EXPECT_EQ(r.signal, SIGKILL);
        }
        if (row.check_commands) {
            std::string logged = read_file(directory + "/commands.log");
            if (row.status >= 0 || row.commands.empty())
                EXPECT_EQ(logged, row.commands);
            else
                EXPECT_EQ(logged.substr(0, row.commands.size()), row.commands);
        }
        if (row.afterwards) row.afterwards(directory);
        std::string hung = read_file(directory + "/hung.pid");
        if (!hung.empty()) kill(static_cast<pid_t>(std::stol(hung)), SIGKILL);
        remove_tree(directory);
    }
}
