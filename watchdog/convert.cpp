// The decimal conversion the CPU column of the process list goes through,
// and the white space the parameters and the column may start with.
#include "watchdog.h"

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// uint32_t to int32_t modulo 2^32, without relying on implementation-defined
// narrowing.
static int32_t wrap_to_signed(uint32_t value) {
    if (value <= 0x7fffffffu) return static_cast<int32_t>(value);
    return static_cast<int32_t>(value - 0x80000000u) - 0x7fffffff - 1;
}

int32_t decimal_to_int(const char *text) {
    const char *p = text;
    while (is_white_space(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        p++;
    }
    // Unsigned arithmetic: a value past the 32-bit range wraps silently.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
        p++;
    }
    return wrap_to_signed(negative ? 0u - value : value);
}
