/*
 * Table-driven checks that pin down the edge cases of the text routines: empty input, trailing
 * separators, words beyond the last slot, and numbers that wrap. Each table row holds an input and
 * its expected result, and a loop runs the routine on every row, naming the input when a check
 * fails.
 */
#include "runtime/core/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Token, FieldCountAndFields)
{
    struct Case { const char *text; int fields; };
    const Case counts[] = {
        {"a:b", 2}, {"a:b:", 2}, {":", 1}, {"::", 2}, {"a::b", 3}, {"", 0}, {"abc", 1},
    };
    for (const Case &c : counts)
        EXPECT_EQ(token_getNumTokens(c.text, ':'), c.fields) << "[" << c.text << "]";

    struct Field { const char *text; int index; int size; const char *want; };
    const Field fields[] = {
        {"a::b", 1, 16, ""}, {"a::b", 2, 16, "b"}, {"a:b", 7, 16, ""}, {"abcdef", 0, 4, "abc"},
        {"x:yz:w", 1, 16, "yz"}, {"x:yz:w", 1, 1, ""}, {":lead", 0, 16, ""}, {":lead", 1, 16, "lead"},
    };
    for (const Field &f : fields) {
        char buf[16];
        // The filler makes a write beyond the given size visible, since the terminator and the
        // copied characters all differ from '#'.
        memset(buf, '#', sizeof buf);
        EXPECT_STREQ(token_getToken(f.text, ':', f.index, buf, f.size), f.want)
            << "[" << f.text << "] field " << f.index << " size " << f.size;
        // Nothing written past the size given.
        for (int i = f.size; i < static_cast<int>(sizeof buf); ++i)
            EXPECT_EQ(buf[i], '#');
    }
}

TEST(Token, BreakCommand)
{
    struct Case { const char *line; int result; std::vector<std::string> words; };
    // With eleven words all ten slots are cut, so the result is 11 and the last word lands in no
    // slot. "end " is cut once, and the empty word after the blank counts too.
    const Case cases[] = {
        {"LOG 5 SYSTEM", 3, {"LOG", "5", "SYSTEM"}},
        {"a b|c d", 3, {"a b", "c", "d"}},
        {"a||b", 3, {"a", "", "b"}},
        {" x", 2, {"", "x"}},
        {"", 1, {}},
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11", 11, {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"}},
        {"a b c d e f g h i j k l", 11, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
        {"p|q r|s", 3, {"p", "q r", "s"}},
        {"end ", 2, {"end", ""}},
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        // The routine writes terminators into its input, so each row is run on a writable copy.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        char *slots[FSF_CMD_WORDS];
        EXPECT_EQ(fsf_breakCommand(slots, buf.data()), c.result) << c.line;
        for (int i = 0; i < FSF_CMD_WORDS; ++i) {
            std::string want = i < static_cast<int>(c.words.size()) ? c.words[i] : "";
            EXPECT_EQ(slots[i], want) << c.line << " word " << i;
            // Every word lies inside the line it was cut from.
            EXPECT_GE(slots[i], buf.data());
            // The size includes the terminator, because an empty trailing word points exactly at
            // it.
            EXPECT_LT(slots[i], buf.data() + buf.size());
        }
    }
}

TEST(Token, CaseCompareAndNumbers)
{
    struct Cmp { const char *a; const char *b; int want; };
    // '[' and '{' differ by the same single bit as a letter's two cases, so folding by masking
    // that bit would wrongly match them.
    const Cmp cmps[] = {
        {"Log", "LOG", 0}, {"LOG", "LOGS", -1}, {"LOGS", "LOG", -1}, {"", "", 0},
        {"\xe9", "\xc9", -1}, {"a[", "A{", -1}, {"zeta", "ZETA", 0}, {"B", "a", -1},
    };
    for (const Cmp &c : cmps)
        EXPECT_EQ(mystrcasecmp(c.a, c.b), c.want) << c.a << " / " << c.b;

    struct Num { const char *text; int want; };
    // In "1-2" the minus does not end the number: the digits build 12 and the one flip makes it
    // -12.
    const Num nums[] = {
        {"12", 12}, {"-5", -5}, {"--5", 5}, {"1-2", -12}, {" 5", 0}, {"+5", 0}, {"12abc", 12},
        {"", 0}, {"2147483647", 2147483647}, {"4294967297", 1}, {"-2147483648", -2147483647 - 1},
    };
    for (const Num &n : nums)
        EXPECT_EQ(myatoi(n.text), n.want) << n.text;
}
