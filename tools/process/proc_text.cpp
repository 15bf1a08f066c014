#include "proc_text.h"

#include <string.h>

#include <vector>

namespace {

// Reads an unsigned decimal field; false for anything but one or more
// digits that fit in 64 bits.
bool read_unsigned(const char *field, size_t length, unsigned long long *value) {
    if (length == 0) return false;
    unsigned long long result = 0;
    // Nineteen digits or fewer always fit: only longer fields are checked.
    const bool checked = length > 19;
    for (size_t i = 0; i < length; i++) {
        unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(field[i])) - '0';
        if (digit > 9) return false;
        if (checked && result > (~0ull - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// Reads a signed decimal field; false for anything but an optional '-' and
// one or more digits that fit in 64 bits.
bool read_signed(const char *field, size_t length, long long *value) {
    const bool negative = length > 0 && field[0] == '-';
    unsigned long long magnitude;
    if (!read_unsigned(field + negative, length - negative, &magnitude)) return false;
    if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return false;
    *value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

// Where the field that begins at `at` ends: at the first ' ' or '\n', or at
// `end`. Most of a stat line lies in fields passed over, so they are passed
// eight bytes at a time: a byte is a separator when, XORed with ' ' or with
// '\n', it is zero, and the lowest byte the zero-byte test flags is the
// first zero byte (bytes are numbered from the lowest in a little-endian load).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "field_end reads bytes little-endian");
const char *field_end(const char *at, const char *end) {
    const unsigned long long ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - at >= 8) {
        unsigned long long word;
        memcpy(&word, at, sizeof word);
        unsigned long long spaces = word ^ (ones * ' '), newlines = word ^ (ones * '\n');
        unsigned long long zero = (((spaces - ones) & ~spaces) | ((newlines - ones) & ~newlines)) & highs;
        if (zero != 0) return at + __builtin_ctzll(zero) / 8;
        at += 8;
    }
    while (at < end && *at != ' ' && *at != '\n') at++;
    return at;
}

std::string file_name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool widens(const std::string &candidate, const std::string &comm) {
    return candidate.size() > comm.size() && candidate.compare(0, comm.size(), comm) == 0;
}

}  // namespace

bool parse_proc_stat(const char *text, size_t length, proc_stat *out, stat_fields fields) {
    // The listing reads this for every process twice, so it works in place
    // and reads no further than the last field it is asked for.
    const char *end = text + length;
    const char *open = static_cast<const char *>(memchr(text, '(', length));
    if (open == nullptr) return false;
    // The name ends at the last ')' of the text, which lies after the '('.
    const char *close = nullptr;
    for (const char *from = open + 1;;) {
        const char *found = static_cast<const char *>(memchr(from, ')', static_cast<size_t>(end - from)));
        if (found == nullptr) break;
        close = found;
        from = found + 1;
    }
    if (close == nullptr) return false;

    size_t pid_length = static_cast<size_t>(open - text);
    while (pid_length > 0 && text[pid_length - 1] == ' ') pid_length--;
    if (!read_signed(text, pid_length, &out->pid) || out->pid < 0) return false;
    out->comm.assign(open + 1, static_cast<size_t>(close - open - 1));

    // Fields 3 onwards, counted as in proc(5), parted by runs of blanks.
    const bool listing = fields == stat_fields::listing;
    const int last_field = listing ? 41 : 22;
    long long ignored_priority;
    out->policy = 0;
    int field = 2;
    const char *at = close + 1;
    while (field < last_field) {
        while (at < end && (*at == ' ' || *at == '\n')) at++;
        if (at == end) break;
        const char *start = at;
        at = field_end(at, end);
        size_t n = static_cast<size_t>(at - start);
        bool read = true;
        switch (++field) {
        case 3:
            read = n == 1;
            out->state = *start;
            break;
        case 4: read = read_signed(start, n, &out->ppid); break;
        case 6: read = read_signed(start, n, &out->session); break;
        case 7: read = read_signed(start, n, &out->tty_nr); break;
        case 14: read = read_unsigned(start, n, &out->utime); break;
        case 15: read = read_unsigned(start, n, &out->stime); break;
        case 18: read = read_signed(start, n, &ignored_priority); break;
        case 19: read = read_signed(start, n, &out->nice); break;
        case 22: read = read_unsigned(start, n, &out->starttime); break;
        case 24: read = read_signed(start, n, &out->rss); break;
        case 41: read = read_unsigned(start, n, &out->policy); break;
        default: break;
        }
        if (!read) return false;
    }
    // The scheduling policy is optional: older kernels end before it.
    return field >= (listing ? 24 : 22);
}

std::string first_argument(const char *text, size_t length) {
    size_t end = 0;
    while (end < length && text[end] != '\0') end++;
    return std::string(text, end);
}

namespace {

// The length of the executable's path at the start of `exe_link`.
size_t executable_path_length(const std::string &exe_link) {
    static const char deleted[] = " (deleted)";
    const size_t deleted_length = sizeof deleted - 1;
    if (exe_link.size() > deleted_length &&
        exe_link.compare(exe_link.size() - deleted_length, deleted_length, deleted) == 0)
        return exe_link.size() - deleted_length;
    return exe_link.size();
}

}  // namespace

std::string executable_path(const std::string &exe_link) {
    return exe_link.substr(0, executable_path_length(exe_link));
}

std::string image_name(const std::string &comm, const std::string &exe_link, const std::string &argv0) {
    // Made for every process: the file name is cut from the link in place.
    size_t end = executable_path_length(exe_link);
    size_t slash = end == 0 ? std::string::npos : exe_link.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = exe_link.substr(start, end - start);
    if (name.empty()) {
        // The kernel keeps 15 bytes of the file name it was started from;
        // the rest may be in the first argument.
        name = comm;
        std::string from_argv0 = file_name_of(argv0);
        if (comm.size() == 15 && widens(from_argv0, comm)) name = from_argv0;
    }
    return name;
}

std::vector<std::string> split_arguments(const char *text, size_t length, size_t most) {
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < length && arguments.size() < most) {
        size_t end = start;
        while (end < length && text[end] != '\0') end++;
        arguments.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return arguments;
}

bool parse_script_line(const char *text, size_t length, script_line *out) {
    if (length < 2 || text[0] != '#' || text[1] != '!') return false;
    size_t end = 2;
    while (end < length && text[end] != '\n') end++;
    auto blank = [text](size_t i) { return text[i] == ' ' || text[i] == '\t'; };
    size_t i = 2;
    while (i < end && blank(i)) i++;
    size_t interpreter_start = i;
    while (i < end && !blank(i)) i++;
    if (i == interpreter_start) return false;
    out->interpreter.assign(text + interpreter_start, i - interpreter_start);
    // The rest of the line, blanks trimmed at both ends, is one argument.
    while (i < end && blank(i)) i++;
    size_t last = end;
    while (last > i && (blank(last - 1) || text[last - 1] == '\r')) last--;
    out->argument.assign(text + i, last - i);
    return true;
}

size_t script_argument(const std::vector<std::string> &argv, const script_line &line) {
    // As the kernel runs it: interpreter [argument] script ...
    size_t script = line.argument.empty() ? 1 : 2;
    if (argv.size() > script && argv[0] == line.interpreter && (line.argument.empty() || argv[1] == line.argument))
        return script;
    // "#!/usr/bin/env NAME": env has become NAME, run as: NAME script ...
    if (file_name_of(line.interpreter) == "env" && !line.argument.empty() && argv.size() > 1 && argv[0] == line.argument)
        return 1;
    return 0;
}

const char *priority_class(long long nice, unsigned long long policy) {
    if (policy == 1 || policy == 2) return "Realtime";
    if (nice <= -10) return "High";
    if (nice < 0) return "AboveNormal";
    if (nice == 0) return "Normal";
    if (nice < 15) return "BelowNormal";
    return "Low";
}

