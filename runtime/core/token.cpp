/*
 * Splits and parses text one byte at a time, with no allocation and no use of the locale. Nothing
 * is kept between calls, so results live only in the caller's buffer or, for a command, in the
 * caller's own line, which is cut up in place.
 */
#include "runtime/core/token.h"

#include <cstdint>

extern "C" {

int token_getNumTokens(const char *text, char sep)
{
    int n = 0;
    const char *p = text;
    for (; *p; ++p)
        if (*p == sep)
            ++n;
    // "a:b" has one separator and an open last field, so 2; "a:b:" already has 2. The first test
    // keeps p[-1] from reading before an empty string.
    if (p != text && p[-1] != sep)
        ++n;
    return n;
}

char *token_getToken(const char *text, char sep, int index, char *buf, int size)
{
    int field = 0, stored = 0;
    for (const char *p = text; *p; ++p) {
        if (*p == sep) {
            if (++field > index)
                break;
            continue;
        }
        if (field == index && stored < size - 1)
            buf[stored++] = *p;
    }
    buf[stored] = '\0';
    return buf;
}

int fsf_breakCommand(char *slots[FSF_CMD_WORDS], char *cmd)
{
    int cuts = 0;
    char *rest = cmd;
    for (int i = 0; i < FSF_CMD_WORDS; ++i) {
        slots[i] = rest;
        char *cut = nullptr;
        // The whole rest is searched for a bar before any blank counts: "a b|c d" gives "a b",
        // then "c" and "d".
        for (char *p = rest; *p; ++p)
            if (*p == '|') { cut = p; break; }
        if (!cut)
            for (char *p = rest; *p; ++p)
                if (*p == ' ') { cut = p; break; }
        if (cut) {
            *cut = '\0';
            ++cuts;
            rest = cut + 1;
        } else {
            while (*rest)   // the terminator of the line: every later word is empty
                ++rest;
        }
    }
    return 1 + cuts;
}

static inline unsigned char fold(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

int mystrcasecmp(const char *a, const char *b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        if (fold(*x) != fold(*y))
            return -1;
        if (*x == 0)
            return 0;
    }
}

int myatoi(const char *s)
{
    // Unsigned arithmetic makes the wrap well defined: "4294967297" ends as 1.
    uint32_t value = 0;
    bool negative = false;
    for (; *s; ++s) {
        if (*s == '-')
            negative = !negative;
        else if (*s >= '0' && *s <= '9')
            value = value * 10u + static_cast<uint32_t>(*s - '0');
        else
            break;
    }
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

}
