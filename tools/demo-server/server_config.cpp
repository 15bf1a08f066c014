/*
 * Reads a "name: value" configuration stream line by line. Each line loses its "//" comment and
 * surrounding blanks, then is split at the first colon. The name is matched first against the
 * caller's number settings, then against start_log. The first line that cannot be handled ends the
 * reading with its located message.
 */
#include "server_config.h"

namespace {

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    // `last` exists whenever `first` does, so the length is at least 1.
    return text.substr(first, last - first + 1);
}

// Plain digits only, nine at the most, so that no sign, space or overflow
// slips through.
bool read_number(const std::string &text, long high, long *value) {
    if (text.empty() || text.size() > 9) return false;
    long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    // For example, "70000" with a high of 65535 is refused.
    if (result > high) return false;
    *value = result;
    return true;
}

}  // namespace

std::string read_server_config(std::istream &file, const char *path, const number_setting *numbers, size_t count,
                               std::string *start_log) {
    std::string line;
    for (int number = 1; std::getline(file, line); number++) {
        std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
        size_t comment = line.find("//");
        if (comment != std::string::npos) line.resize(comment);
        line = trimmed(line);
        if (line.empty()) continue;
        // Splitting at the first colon lets a value hold colons: "start_log: a:b" gives the value
        // "a:b".
        size_t colon = line.find(':');
        if (colon == std::string::npos) return where + "expected 'name: value'";
        std::string name = trimmed(line.substr(0, colon));
        std::string value = trimmed(line.substr(colon + 1));
        bool known = false;
        bool good = true;
        // The search stops at the first match, so a name listed twice in `numbers` uses its first
        // entry; a setting repeated in the file is overwritten by its later line.
        for (size_t i = 0; i < count && !known; i++) {
            if (name != numbers[i].name) continue;
            known = true;
            good = read_number(value, numbers[i].high, numbers[i].value);
        }
        if (!known && name == "start_log") {
            known = true;
            // An empty value is still stored into *start_log before it is judged bad.
            good = !(*start_log = value).empty();
        }
        if (!known) return where + "unknown setting '" + name + "'";
        if (!good) return where + "bad value '" + value + "' for " + name;
    }
    return "";
}
