// The demonstration server's configuration file, read the same way on every
// system: "name: value" lines, "//" starting a comment, blank lines skipped.
#pragma once

#include <stddef.h>

#include <istream>
#include <string>

// A setting that takes a whole number from 0 to `high`.
struct number_setting {
    const char *name;
    long high;
    long *value;  // where a good value is stored
};

// Reads the lines of `file` (named `path` in messages), storing each number
// setting of `numbers` and the text of "start_log" into `start_log`. Returns
// "" when every line was good, else "PATH:LINE: " and what is wrong with that
// line: "expected 'name: value'", "unknown setting 'NAME'" or "bad value
// 'VALUE' for NAME". Settings read before a bad line keep their new values.
std::string read_server_config(std::istream &file, const char *path, const number_setting *numbers, size_t count,
                               std::string *start_log);
