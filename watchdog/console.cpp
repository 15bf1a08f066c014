// The watchdog's own small formatter, writing straight to the console.
#include <stdarg.h>

#include "../platform/platform.h"
#include "watchdog.h"

// Writes the zero-terminated `text`. Returns -1 as soon as a write fails.
static int put_text(const char *text) {
    for (const char *p = text; *p != '\0'; p++)
        if (platform_console_put(*p) != 0) return -1;
    return 0;
}

// Digits come out least significant first into ten slots, enough for any uint32_t, and are written
// back to front: 305 stores 5, 0, 3. The do loop makes 0 print as one digit.
static int put_unsigned(uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (count > 0)
        if (platform_console_put(digits[--count]) != 0) return -1;
    return 0;
}

void print_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    for (const char *p = format; *p != '\0'; p++) {
        int result;
        // Only %s, %u and %% are directives; any other percent sign, including one that ends the
        // format, is written as it stands.
        if (p[0] == '%' && p[1] == 's') {
            result = put_text(va_arg(args, const char *));
            p++;
        } else if (p[0] == '%' && p[1] == 'u') {
            result = put_unsigned(va_arg(args, uint32_t));
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            result = platform_console_put('%');
            p++;
        } else {
            result = platform_console_put(*p);
        }
        // A failed console write drops the rest of the message, and the caller is not told.
        if (result != 0) break;
    }
    va_end(args);
}

// Out needs length + 4 bytes: with length 5, "abcdefg" becomes "abcde..." plus its terminator, and
// each unprintable byte becomes '?'.
char *printable_text(const char *text, char *out, int length) {
    int shown = 0;
    for (; shown < length && text[shown] != '\0'; shown++) {
        unsigned char c = static_cast<unsigned char>(text[shown]);
        out[shown] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (text[shown] != '\0')
        for (int i = 0; i < 3; i++) out[shown++] = '.';
    out[shown] = '\0';
    return out;
}
