// Runs a program on a fresh pseudo-terminal (or with no terminal at all) and
// collects what it writes there, apart from its standard output and error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct pty_options {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // the child's whole environment
    std::string directory;                 // the child's current directory
    bool with_terminal = true;             // false: a new session with no controlling terminal
    bool signals = false;                  // keep ISIG, so a typed ^C interrupts (otherwise fully raw)
    bool flow_control = false;             // keep IXON, so a typed ^S stops the output and ^Q resumes it
    int timeout_ms = 30000;                // the child is killed past this
    // Called with the terminal bytes so far; returning a non-empty text types
    // it into the terminal once (e.g. "\x03").
    std::function<std::string(const std::string &)> type_when;
    // Called with the terminal bytes so far and the count of texts it has
    // had typed; every non-empty text it returns is typed at once.
    std::function<std::string(const std::string &, int)> keys_when;
    // Called with the terminal bytes so far; returning true closes the
    // terminal (the child's session gets SIGHUP), after which the child is
    // waited for.
    std::function<bool(const std::string &)> hang_up_when;
    // Called with the terminal bytes so far; returning true kills the child.
    std::function<bool(const std::string &)> stop_when;
};

struct pty_result {
    std::string terminal;  // bytes the child wrote to the terminal, untranslated
    std::string out;       // its standard output
    std::string err;       // its standard error
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
    bool timed_out = false;
};

pty_result run_on_pty(const pty_options &options);

// The environment of the test process, with `overrides` ("NAME=value", or
// "NAME" alone to remove it) applied.
std::vector<std::string> environment_with(const std::vector<std::string> &overrides);

// Replaces every "[mm/dd/yy @ HH:MM]" stamp with "[stamp]".
std::string mask_stamps(const std::string &text);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_directory();

// Mounts a fresh, empty tmpfs on the directory `path`, in a mount namespace
// of this process's own (made at the first call, root only), so that
// nothing outside the process and its children sees it. False when refused.
bool mount_fresh_filesystem(const std::string &path);

// Writes `bytes` to `path`, replacing it; with `mode`, then sets its mode.
void write_file(const std::string &path, const std::string &bytes);
void write_file(const std::string &path, const std::string &bytes, mode_t mode);

// The whole content of `path`, or "" when it cannot be read.
std::string read_file(const std::string &path);

// Milliseconds on the monotonic clock.
long now_ms();

// True when `path` names anything at all.
bool exists(const std::string &path);

// Removes a directory tree.
void remove_tree(const std::string &path);
